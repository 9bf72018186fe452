// The lab's virtual USB bus: a libusb-1.0 that the real adb server loads in the lab (through
// LD_LIBRARY_PATH, with ADB_LIBUSB=1) in place of the system's. It presents each remote that the
// lab's emulated adbd (lab/adb/remote.py) has on its bus as a USB device with one adb interface
// (class ff/42/01, a bulk endpoint each way), and carries the transfers of that interface over
// the remote's Unix socket. Only the calls adb makes are here.
//
// BRISOLT_LAB_USB_BUS names the bus folder; BRISOLT_LAB_REMOTE the emulated adbd and
// BRISOLT_LAB_ADB its scenario: libusb_init starts the daemon, which ends with the adb server
// (it reads end of file on a pipe the server holds). The folder's "devices" file lists the
// remotes plugged in; a watcher turns its changes into hot-plug arrivals and departures.
//
// Transfers complete on the thread that runs libusb_handle_events, never inside the call that
// submits or cancels them (adb holds the transfer's lock across the submission). A bulk IN
// transfer receives one adb message header, or one payload, as a device's bulk endpoint sends
// them; a zero-length OUT transfer completes as the end of the write it follows (see
// libusb_submit_transfer).
#include <libusb-1.0/libusb.h>

#include <errno.h>
#include <stddef.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define MAX_DEVICES 64
#define PACKET_SIZE 512

struct libusb_device {
    int id;
    char serial[256];
    char socket_path[108];
    int no_access;  // opening it is refused, as for a device without permissions
    int refs;
    int gone;
};

struct libusb_device_handle {
    struct libusb_device* dev;
    int fd;
    int closed;  // libusb_close called
    int dead;    // the remote left or its socket ended
    int reader_running;
    // What the reader has read and not yet handed to an IN transfer.
    unsigned char* unit;
    size_t unit_len;
    int unit_ready;
};

// A transfer's private part, before the public one (as the real library does).
struct transfer_priv {
    struct transfer_priv* next;  // in the completion queue or the pending IN list
    int queued;                  // in the completion queue
    int pending_in;              // in the pending IN list
    int last_out;                // the length of its last OUT transfer with data
    struct libusb_transfer pub;  // last: the public struct ends with a flexible array
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t events = PTHREAD_COND_INITIALIZER;  // a completion or hot-plug event
static pthread_cond_t units = PTHREAD_COND_INITIALIZER;   // a unit read, or an IN transfer

static struct transfer_priv* completed_head;
static struct transfer_priv* completed_tail;
static struct transfer_priv* pending_in;

static struct libusb_device* devices[MAX_DEVICES];
static int device_count;

struct hotplug_event {
    struct libusb_device* dev;
    libusb_hotplug_event event;
};
static struct hotplug_event hotplug_queue[4 * MAX_DEVICES];
static int hotplug_queued;
static libusb_hotplug_callback_fn hotplug_fn;
static void* hotplug_data;
static int initialised;
static char bus_dir[4096];

static struct transfer_priv* priv_of(struct libusb_transfer* t) {
    return (struct transfer_priv*)((char*)t - offsetof(struct transfer_priv, pub));
}

// Under the lock.
static void complete(struct transfer_priv* p, enum libusb_transfer_status status) {
    if (p->queued) return;
    p->pub.status = status;
    p->queued = 1;
    p->next = NULL;
    if (completed_tail)
        completed_tail->next = p;
    else
        completed_head = p;
    completed_tail = p;
    pthread_cond_broadcast(&events);
}

static void unlink_pending(struct transfer_priv* p) {
    for (struct transfer_priv** at = &pending_in; *at; at = &(*at)->next)
        if (*at == p) {
            *at = p->next;
            break;
        }
    p->pending_in = 0;
}

static void unlink_completed(struct transfer_priv* p) {
    struct transfer_priv* prev = NULL;
    for (struct transfer_priv* at = completed_head; at; prev = at, at = at->next)
        if (at == p) {
            if (prev)
                prev->next = at->next;
            else
                completed_head = at->next;
            if (completed_tail == at) completed_tail = prev;
            break;
        }
    p->queued = 0;
}

static void release_device(struct libusb_device* dev) {
    if (--dev->refs == 0) free(dev);
}

static void release_handle(struct libusb_device_handle* h) {
    // Under the lock; freed once closed by adb and left by its reader.
    if (!h->closed || h->reader_running) return;
    close(h->fd);
    free(h->unit);
    release_device(h->dev);
    free(h);
}

// Fails every IN transfer waiting on a handle whose remote is gone.
static void fail_pending(struct libusb_device_handle* h, enum libusb_transfer_status status) {
    struct transfer_priv* p = pending_in;
    while (p) {
        struct transfer_priv* next = p->next;
        if (p->pub.dev_handle == h) {
            unlink_pending(p);
            complete(p, status);
        }
        p = next;
    }
}

static int read_full(int fd, unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        got += (size_t)r;
    }
    return 0;
}

// Reads the remote's stream one unit at a time (a 24-byte message header, then its payload) and
// hands each to the next IN transfer.
static void* reader(void* arg) {
    struct libusb_device_handle* h = arg;
    size_t payload = 0;
    for (;;) {
        size_t want = payload ? payload : 24;
        unsigned char* buf = malloc(want);
        if (!buf || read_full(h->fd, buf, want) != 0) {
            free(buf);
            break;
        }
        if (payload)
            payload = 0;
        else
            payload = (size_t)buf[12] | (size_t)buf[13] << 8 | (size_t)buf[14] << 16 |
                      (size_t)buf[15] << 24;
        pthread_mutex_lock(&lock);
        while (h->unit_ready && !h->closed) pthread_cond_wait(&units, &lock);
        if (h->closed) {
            pthread_mutex_unlock(&lock);
            free(buf);
            break;
        }
        h->unit = buf;
        h->unit_len = want;
        h->unit_ready = 1;
        // Hand it over now if an IN transfer waits.
        for (struct transfer_priv* p = pending_in; p; p = p->next)
            if (p->pub.dev_handle == h) {
                unlink_pending(p);
                size_t n = h->unit_len < (size_t)p->pub.length ? h->unit_len : (size_t)p->pub.length;
                memcpy(p->pub.buffer, h->unit, n);
                p->pub.actual_length = (int)n;
                free(h->unit);
                h->unit = NULL;
                h->unit_ready = 0;
                complete(p, LIBUSB_TRANSFER_COMPLETED);
                break;
            }
        pthread_mutex_unlock(&lock);
    }
    pthread_mutex_lock(&lock);
    h->dead = 1;
    h->reader_running = 0;
    fail_pending(h, LIBUSB_TRANSFER_NO_DEVICE);
    release_handle(h);
    pthread_mutex_unlock(&lock);
    return NULL;
}

// --- The bus and its hot-plug events -------------------------------------------------------------

static void queue_hotplug(struct libusb_device* dev, libusb_hotplug_event event) {
    if (hotplug_queued == (int)(sizeof hotplug_queue / sizeof hotplug_queue[0])) return;
    dev->refs++;
    hotplug_queue[hotplug_queued].dev = dev;
    hotplug_queue[hotplug_queued].event = event;
    hotplug_queued++;
    pthread_cond_broadcast(&events);
}

// Reads the devices file and records arrivals and departures. Under the lock.
static void rescan(void) {
    char path[4200];
    snprintf(path, sizeof path, "%s/devices", bus_dir);
    FILE* f = fopen(path, "r");
    int seen[MAX_DEVICES] = {0};
    if (f) {
        char line[512];
        while (fgets(line, sizeof line, f)) {
            int id, busno, address;
            char serial[256], socket_path[108], access[8] = "rw";
            if (sscanf(line, "%d %d %d %255s %107s %7s", &id, &busno, &address, serial,
                       socket_path, access) < 5)
                continue;
            int found = -1;
            for (int i = 0; i < device_count; ++i)
                if (devices[i]->id == id) found = i;
            if (found >= 0) {
                seen[found] = 1;
                continue;
            }
            if (device_count == MAX_DEVICES) continue;
            struct libusb_device* dev = calloc(1, sizeof *dev);
            if (!dev) continue;
            dev->id = id;
            dev->refs = 1;
            snprintf(dev->serial, sizeof dev->serial, "%s", serial);
            snprintf(dev->socket_path, sizeof dev->socket_path, "%s", socket_path);
            dev->no_access = strcmp(access, "none") == 0;
            seen[device_count] = 1;
            devices[device_count++] = dev;
            if (hotplug_fn) queue_hotplug(dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        }
        fclose(f);
    }
    for (int i = device_count - 1; i >= 0; --i) {
        if (seen[i]) continue;
        struct libusb_device* dev = devices[i];
        dev->gone = 1;
        memmove(&devices[i], &devices[i + 1], (size_t)(device_count - i - 1) * sizeof devices[0]);
        memmove(&seen[i], &seen[i + 1], (size_t)(device_count - i - 1) * sizeof seen[0]);
        device_count--;
        if (hotplug_fn) queue_hotplug(dev, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
        release_device(dev);
    }
}

static void* watcher(void* arg) {
    (void)arg;
    char path[4200];
    snprintf(path, sizeof path, "%s/devices", bus_dir);
    struct timespec last = {0, 0};
    ino_t last_ino = 0;
    for (;;) {
        struct stat st;
        if (stat(path, &st) == 0 &&
            (st.st_ino != last_ino || st.st_mtim.tv_sec != last.tv_sec ||
             st.st_mtim.tv_nsec != last.tv_nsec)) {
            last = st.st_mtim;
            last_ino = st.st_ino;
            pthread_mutex_lock(&lock);
            rescan();
            pthread_mutex_unlock(&lock);
        }
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

// Starts the emulated adbd with only a pipe from this process: it ends when the pipe does.
static int start_remotes(void) {
    const char* remote = getenv("BRISOLT_LAB_REMOTE");
    const char* scenario = getenv("BRISOLT_LAB_ADB");
    const char* bus = getenv("BRISOLT_LAB_USB_BUS");
    if (!remote || !scenario || !bus) return LIBUSB_ERROR_NOT_SUPPORTED;
    snprintf(bus_dir, sizeof bus_dir, "%s", bus);
    int fds[2];
    if (pipe(fds) != 0) return LIBUSB_ERROR_OTHER;
    char control[4200];
    snprintf(control, sizeof control, "%s/control", bus);
    unlink(control);
    char fd_text[16];
    snprintf(fd_text, sizeof fd_text, "%d", fds[0]);
    pid_t pid = fork();
    if (pid < 0) return LIBUSB_ERROR_OTHER;
    if (pid == 0) {
        // Nothing of the server's but the pipe: an inherited socket would keep a client of
        // the server waiting after the server has ended.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        long max = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < max && fd < 65536; ++fd)
            if (fd != fds[0]) close(fd);
        setsid();
        execlp("python3", "python3", remote, "--scenario", scenario, "--bus", bus, "--parent-fd",
               fd_text, (char*)NULL);
        _exit(127);
    }
    close(fds[0]);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    // The bus is ready once the daemon answers on its control socket.
    for (int i = 0; i < 1000; ++i) {
        struct stat st;
        if (stat(control, &st) == 0) return 0;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return LIBUSB_ERROR_OTHER;
}

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    if (ctx) *ctx = NULL;
    pthread_mutex_lock(&lock);
    int rc = 0;
    if (!initialised) {
        signal(SIGPIPE, SIG_IGN);
        rc = start_remotes();
        if (rc == 0) {
            rescan();
            pthread_t t;
            pthread_create(&t, NULL, watcher, NULL);
            pthread_detach(t);
            initialised = 1;
        }
    }
    pthread_mutex_unlock(&lock);
    return rc;
}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context* ctx, int events_mask, int flags,
                                                 int vendor, int product, int dev_class,
                                                 libusb_hotplug_callback_fn fn, void* user_data,
                                                 libusb_hotplug_callback_handle* handle) {
    (void)ctx, (void)events_mask, (void)vendor, (void)product, (void)dev_class;
    pthread_mutex_lock(&lock);
    struct libusb_device* present[MAX_DEVICES];
    int n = 0;
    if (flags & LIBUSB_HOTPLUG_ENUMERATE)
        for (int i = 0; i < device_count; ++i) {
            present[n] = devices[i];
            present[n++]->refs++;
        }
    pthread_mutex_unlock(&lock);
    // The devices already there arrive before registration returns, as with the real library.
    for (int i = 0; i < n; ++i) fn(NULL, present[i], LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user_data);
    pthread_mutex_lock(&lock);
    for (int i = 0; i < n; ++i) present[i]->refs++;  // kept: adb uses the device later
    for (int i = 0; i < n; ++i) release_device(present[i]);
    hotplug_fn = fn;
    hotplug_data = user_data;
    pthread_mutex_unlock(&lock);
    if (handle) *handle = 1;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context* ctx,
                                                    libusb_hotplug_callback_handle handle) {
    (void)ctx, (void)handle;
    pthread_mutex_lock(&lock);
    hotplug_fn = NULL;
    pthread_mutex_unlock(&lock);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) {
    (void)ctx;
    pthread_mutex_lock(&lock);
    if (!completed_head && !hotplug_queued) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 200 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&events, &lock, &until);
    }
    while (hotplug_queued) {
        struct hotplug_event e = hotplug_queue[0];
        memmove(&hotplug_queue[0], &hotplug_queue[1],
                (size_t)(--hotplug_queued) * sizeof hotplug_queue[0]);
        libusb_hotplug_callback_fn fn = hotplug_fn;
        void* data = hotplug_data;
        pthread_mutex_unlock(&lock);
        if (fn) fn(NULL, e.dev, e.event, data);
        pthread_mutex_lock(&lock);
        // adb keeps the device pointer it was given for as long as it runs.
    }
    while (completed_head) {
        struct transfer_priv* p = completed_head;
        completed_head = p->next;
        if (!completed_head) completed_tail = NULL;
        p->queued = 0;
        libusb_transfer_cb_fn cb = p->pub.callback;
        pthread_mutex_unlock(&lock);
        if (cb) cb(&p->pub);
        pthread_mutex_lock(&lock);
    }
    pthread_mutex_unlock(&lock);
    return 0;
}

// --- Descriptors ---------------------------------------------------------------------------------

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                             struct libusb_device_descriptor* desc) {
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bDeviceClass = LIBUSB_CLASS_PER_INTERFACE;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = 0x2CA3;
    desc->idProduct = 0x0022;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = 3;
    desc->bNumConfigurations = 1;
    (void)dev;
    return 0;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev,
                                                    struct libusb_config_descriptor** config) {
    (void)dev;
    struct layout {
        struct libusb_config_descriptor config;
        struct libusb_interface interface;
        struct libusb_interface_descriptor altsetting;
        struct libusb_endpoint_descriptor endpoints[2];
    }* l = calloc(1, sizeof *l);
    if (!l) return LIBUSB_ERROR_NO_MEM;
    for (int i = 0; i < 2; ++i) {
        l->endpoints[i].bLength = LIBUSB_DT_ENDPOINT_SIZE;
        l->endpoints[i].bDescriptorType = LIBUSB_DT_ENDPOINT;
        l->endpoints[i].bEndpointAddress = i == 0 ? 0x81 : 0x01;
        l->endpoints[i].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        l->endpoints[i].wMaxPacketSize = PACKET_SIZE;
    }
    l->altsetting.bLength = LIBUSB_DT_INTERFACE_SIZE;
    l->altsetting.bDescriptorType = LIBUSB_DT_INTERFACE;
    l->altsetting.bNumEndpoints = 2;
    l->altsetting.bInterfaceClass = 0xFF;
    l->altsetting.bInterfaceSubClass = 0x42;
    l->altsetting.bInterfaceProtocol = 0x01;
    l->altsetting.endpoint = l->endpoints;
    l->interface.altsetting = &l->altsetting;
    l->interface.num_altsetting = 1;
    l->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    l->config.bDescriptorType = LIBUSB_DT_CONFIG;
    l->config.bNumInterfaces = 1;
    l->config.bConfigurationValue = 1;
    l->config.interface = &l->interface;
    *config = &l->config;
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    free(config);  // the whole layout starts with it
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    (void)dev;
    return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    return (uint8_t)dev->id;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* ports, int len) {
    if (len < 1) return LIBUSB_ERROR_OVERFLOW;
    ports[0] = (uint8_t)dev->id;
    return 1;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index,
                                                   unsigned char* data, int length) {
    const char* text = index == 3 ? h->dev->serial : index == 2 ? "RC Plus" : "Lab";
    int n = (int)strlen(text);
    if (n > length) n = length;
    memcpy(data, text, (size_t)n);
    return n;
}

// --- Handles -------------------------------------------------------------------------------------

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** out) {
    pthread_mutex_lock(&lock);
    int gone = dev->gone;
    pthread_mutex_unlock(&lock);
    if (gone) return LIBUSB_ERROR_NO_DEVICE;
    if (dev->no_access) return LIBUSB_ERROR_ACCESS;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dev->socket_path);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    struct libusb_device_handle* h = calloc(1, sizeof *h);
    if (!h) {
        close(fd);
        return LIBUSB_ERROR_NO_MEM;
    }
    h->dev = dev;
    h->fd = fd;
    h->reader_running = 1;
    pthread_mutex_lock(&lock);
    dev->refs++;
    pthread_mutex_unlock(&lock);
    pthread_t t;
    pthread_create(&t, NULL, reader, h);
    pthread_detach(t);
    *out = h;
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
    pthread_mutex_lock(&lock);
    h->closed = 1;
    fail_pending(h, LIBUSB_TRANSFER_CANCELLED);
    shutdown(h->fd, SHUT_RDWR);  // ends the reader, which frees the handle
    pthread_cond_broadcast(&units);
    release_handle(h);
    pthread_mutex_unlock(&lock);
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int interface) {
    (void)h, (void)interface;
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int interface) {
    (void)h, (void)interface;
    return 0;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint) {
    (void)h, (void)endpoint;
    return 0;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) {
    (void)h;
    return 0;
}

// --- Transfers -----------------------------------------------------------------------------------

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    (void)iso_packets;
    struct transfer_priv* p = calloc(1, sizeof *p);
    return p ? &p->pub : NULL;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* t) {
    if (!t) return;
    struct transfer_priv* p = priv_of(t);
    pthread_mutex_lock(&lock);
    if (p->pending_in) unlink_pending(p);
    if (p->queued) unlink_completed(p);
    pthread_mutex_unlock(&lock);
    free(p);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* t) {
    struct transfer_priv* p = priv_of(t);
    struct libusb_device_handle* h = t->dev_handle;
    pthread_mutex_lock(&lock);
    if (p->pending_in || p->queued) {
        pthread_mutex_unlock(&lock);
        return LIBUSB_ERROR_BUSY;
    }
    if (h->closed || h->dead) {
        // adb 29 reads the count of a write whose submission failed: nothing was written.
        t->actual_length = 0;
        pthread_mutex_unlock(&lock);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (t->endpoint & LIBUSB_ENDPOINT_IN) {
        if (h->unit_ready) {
            size_t n = h->unit_len < (size_t)t->length ? h->unit_len : (size_t)t->length;
            memcpy(t->buffer, h->unit, n);
            t->actual_length = (int)n;
            free(h->unit);
            h->unit = NULL;
            h->unit_ready = 0;
            pthread_cond_broadcast(&units);
            complete(p, LIBUSB_TRANSFER_COMPLETED);
        } else {
            p->pending_in = 1;
            p->next = pending_in;
            pending_in = p;
        }
        pthread_mutex_unlock(&lock);
        return 0;
    }
    if (t->length == 0) {
        // The zero-length packet that ends a write of a whole number of packets. adb 29's libusb
        // backend reads the count of the transfer after it (0, not the size written) and
        // fails the write ("remote usb: 2 - write terminated"); on this bus the packet
        // completes as the end of the write it belongs to: its length and count are that
        // write's, and it is not followed by another zero-length packet.
        t->length = t->actual_length = p->last_out;
        t->endpoint |= LIBUSB_ENDPOINT_IN;
        complete(p, LIBUSB_TRANSFER_COMPLETED);
        pthread_mutex_unlock(&lock);
        return 0;
    }
    pthread_mutex_unlock(&lock);
    // OUT: written at once; the remote reads its socket all the time.
    size_t sent = 0;
    int failed = 0;
    while (sent < (size_t)t->length) {
        ssize_t n = send(h->fd, t->buffer + sent, (size_t)t->length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = 1;
            break;
        }
        sent += (size_t)n;
    }
    pthread_mutex_lock(&lock);
    t->actual_length = (int)sent;
    p->last_out = (int)sent;
    complete(p, failed ? LIBUSB_TRANSFER_NO_DEVICE : LIBUSB_TRANSFER_COMPLETED);
    pthread_mutex_unlock(&lock);
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* t) {
    struct transfer_priv* p = priv_of(t);
    pthread_mutex_lock(&lock);
    int rc = LIBUSB_ERROR_NOT_FOUND;
    if (p->pending_in) {
        unlink_pending(p);
        complete(p, LIBUSB_TRANSFER_CANCELLED);
        rc = 0;
    }
    pthread_mutex_unlock(&lock);
    return rc;
}

const char* LIBUSB_CALL libusb_error_name(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        default: return "LIBUSB_ERROR_OTHER";
    }
}
