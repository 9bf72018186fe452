#pragma once
// The adb server on this machine's adb port, looked at by the backend itself rather than through
// the adb client, which acts on what it finds:
//  - a server of another version than the bundled adb's would be sent "host:kill" by the client
//    and replaced: that silently ends another program's server (an IDE, another utility) and
//    what it was doing, or, when that server does not yield, fails every command as a USB
//    fault. The backend asks its version over adb's host protocol and refuses to go on;
//  - the server this service started ends with it; one that another program started before it
//    (and may still use) is left running.
// With adb pointed elsewhere (ANDROID_ADB_SERVER_ADDRESS, ADB_SERVER_SOCKET, or a port value adb
// itself refuses), nothing is looked at: the server is not ours to judge or to end.
#include <optional>

#include "backend/core/backend.h"

namespace brisolt {

// The loopback port adb uses: ANDROID_ADB_SERVER_PORT, else 5037; nullopt when adb looks
// elsewhere (see above).
std::optional<int> adb_server_port();

// The version a server listening on 127.0.0.1:`port` gives for "host:version"; nullopt when
// nothing listens there; -1 when what listens does not answer as an adb server.
std::optional<int> adb_server_version(int port);

// The bundled adb's version ("Android Debug Bridge version 1.0.41" gives 41), read once per adb.
int bundled_adb_version(const Backend& backend);

// Raises a failure naming both versions (the fault adb_foreign_server) when a server of another
// version holds the port. Nothing is sent to that server but the version question.
void refuse_foreign_adb_server(const Backend& backend);

// At the service's start: notes whether a server already answers on the port.
void adb_server_note_start();
// At the service's end: adb kill-server, unless a server was there at the start (or adb looks
// elsewhere). A failure is ignored: the service ends anyway.
void adb_server_end_if_started(const Backend& backend);

}  // namespace brisolt
