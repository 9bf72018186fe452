// InspectApk: verifies an APK's signature with apksig and prints what the backend compares with
// the release manifest, as one JSON object on standard output:
//
//   {"package": ..., "version_code": ..., "version_name": ..., "certificate_sha256": ...,
//    "verified": ..., "min_sdk": ...}
//
// Exit status 0 whenever the APK could be inspected: an unsigned or tampered APK is reported
// with "verified": false, not as a failure. A file that cannot be read or parsed as an APK ends
// with status 1 and one line on standard error.
//
// The output is pure ASCII (everything else is written as a backslash-u escape), so it does not
// depend on the JVM's default charset: under LANG=C Java prints '?' for every non-ASCII character.

import com.android.apksig.ApkVerifier;
import com.android.apksig.apk.ApkUtils;
import com.android.apksig.internal.apk.AndroidBinXmlParser;
import com.android.apksig.util.DataSource;
import com.android.apksig.util.DataSources;
import java.io.File;
import java.io.PrintStream;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.List;

public final class InspectApk {
    private static final String ANDROID_NS = "http://schemas.android.com/apk/res/android";
    private static final int VERSION_NAME_ATTR = 0x0101021c;

    private InspectApk() {}

    public static void main(String[] args) {
        if (args.length != 1) {
            System.err.println("usage: InspectApk <apk>");
            System.exit(2);
        }
        String json;
        try {
            json = inspect(new File(args[0]));
        } catch (Throwable e) {
            String why = e.getMessage() != null ? e.getMessage() : e.getClass().getSimpleName();
            System.err.println(ascii("Cannot inspect " + args[0] + ": " + why.replace('\n', ' ')));
            System.exit(1);
            return;
        }
        PrintStream out = new PrintStream(System.out, true, StandardCharsets.US_ASCII);
        out.println(json);
        out.flush();
        System.exit(0);
    }

    private static String inspect(File file) throws Exception {
        try (RandomAccessFile raf = new RandomAccessFile(file, "r")) {
            DataSource apk = DataSources.asDataSource(raf);
            ByteBuffer manifest = ApkUtils.getAndroidManifest(apk);
            String pkg = ApkUtils.getPackageNameFromBinaryAndroidManifest(manifest.duplicate());
            long versionCode =
                    ApkUtils.getLongVersionCodeFromBinaryAndroidManifest(manifest.duplicate());
            int minSdk = ApkUtils.getMinSdkVersionFromBinaryAndroidManifest(manifest.duplicate());
            String versionName = versionName(manifest.duplicate());

            ApkVerifier.Result result = new ApkVerifier.Builder(apk).build().verify();
            List<X509Certificate> signers = signerCertificates(result);

            StringBuilder s = new StringBuilder("{");
            s.append("\"package\": ").append(string(pkg));
            s.append(", \"version_code\": ").append(versionCode);
            s.append(", \"version_name\": ").append(string(versionName));
            // One signer is what a release is signed with; with none (unsigned) or several the
            // digest is null, which no manifest can match.
            String digest = signers.size() == 1 ? sha256(signers.get(0).getEncoded()) : null;
            s.append(", \"certificate_sha256\": ").append(string(digest));
            s.append(", \"verified\": ").append(result.isVerified());
            s.append(", \"min_sdk\": ").append(minSdk);
            s.append("}");
            return s.toString();
        }
    }

    // The certificates that signed the APK. When verification fails, apksig keeps the signers it
    // could parse per scheme; the newest scheme present names them.
    private static List<X509Certificate> signerCertificates(ApkVerifier.Result r) {
        if (!r.getSignerCertificates().isEmpty()) return r.getSignerCertificates();
        List<X509Certificate> out = new ArrayList<>();
        if (!r.getV3SchemeSigners().isEmpty()) {
            for (ApkVerifier.Result.V3SchemeSignerInfo i : r.getV3SchemeSigners()) {
                if (i.getCertificate() != null && !out.contains(i.getCertificate()))
                    out.add(i.getCertificate());
            }
        } else if (!r.getV2SchemeSigners().isEmpty()) {
            for (ApkVerifier.Result.V2SchemeSignerInfo i : r.getV2SchemeSigners()) {
                if (i.getCertificate() != null) out.add(i.getCertificate());
            }
        } else {
            for (ApkVerifier.Result.V1SchemeSignerInfo i : r.getV1SchemeSigners()) {
                if (i.getCertificate() != null) out.add(i.getCertificate());
            }
        }
        return out;
    }

    // android:versionName of the root <manifest> element when it is a literal string; null when
    // absent or a resource reference (which this class does not resolve).
    private static String versionName(ByteBuffer manifest) throws Exception {
        AndroidBinXmlParser parser = new AndroidBinXmlParser(manifest);
        int event;
        while ((event = parser.next()) != AndroidBinXmlParser.EVENT_END_DOCUMENT) {
            if (event != AndroidBinXmlParser.EVENT_START_ELEMENT) continue;
            if (parser.getDepth() != 1 || !"manifest".equals(parser.getName())) continue;
            for (int i = 0; i < parser.getAttributeCount(); i++) {
                boolean named = parser.getAttributeNameResourceId(i) == VERSION_NAME_ATTR
                        || (ANDROID_NS.equals(parser.getAttributeNamespace(i))
                                && "versionName".equals(parser.getAttributeName(i)));
                if (!named) continue;
                if (parser.getAttributeValueType(i) != AndroidBinXmlParser.VALUE_TYPE_STRING)
                    return null;
                return parser.getAttributeStringValue(i);
            }
            return null;
        }
        return null;
    }

    // Each byte as two lower-case hex digits, so a leading 00 byte survives.
    private static String sha256(byte[] data) throws Exception {
        byte[] d = MessageDigest.getInstance("SHA-256").digest(data);
        StringBuilder s = new StringBuilder(64);
        for (byte b : d) {
            s.append(Character.forDigit((b >> 4) & 0xF, 16)).append(Character.forDigit(b & 0xF, 16));
        }
        return s.toString();
    }

    private static String string(String v) {
        if (v == null) return "null";
        StringBuilder s = new StringBuilder(v.length() + 2).append('"');
        for (int i = 0; i < v.length(); i++) {
            char c = v.charAt(i);
            if (c == '"') s.append("\\\"");
            else if (c == '\\') s.append("\\\\");
            else if (c < 0x20 || c > 0x7e) s.append(String.format("\\u%04x", (int) c));
            else s.append(c);
        }
        return s.append('"').toString();
    }

    private static String ascii(String v) {
        StringBuilder s = new StringBuilder(v.length());
        for (int i = 0; i < v.length(); i++) {
            char c = v.charAt(i);
            if (c < 0x20 || c > 0x7e) s.append(String.format("\\u%04x", (int) c));
            else s.append(c);
        }
        return s.toString();
    }
}
