#!/usr/bin/env python3
"""Builds a companion release for the lab relay: a test APK made with aapt from a binary
manifest (android-framework-res), signed with apksigner and a key from the fixtures, the ZIP
archive that holds it as "companion.apk", and the release manifest that names both.

    make-release.py --root DIR --key KEYDIR [--package P] [--version-code N] [--version-name S]
                    [--min-sdk N] [--payload BYTES] [--host H] [--archive NAME] [--unsigned]
                    [--v1-only]

KEYDIR holds key.pk8 and cert.pem. Written under DIR:
    zavevuri-demo/updates/companion.json   the manifest (certificate_sha256: the key's cert)
    zavevuri-demo/releases/NAME            the archive (default companion-<version code>.zip)
    companion.apk                          the signed APK, for reference
--payload adds an incompressible stored asset of that many bytes (for large releases);
--unsigned leaves the APK unsigned (the manifest still names the key's certificate);
--v1-only signs it with the JAR signature scheme alone (v1), as apps for old Android are (their
target SDK is then 29: from 30 on, Android requires a v2 signature).
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from xml.sax.saxutils import quoteattr

FRAMEWORK_RES = "/usr/share/android-framework-res/framework-res.apk"


def build_apk(out, key, package, version_code, version_name, min_sdk, payload, signed, v1_only):
    with tempfile.TemporaryDirectory(prefix="brisolt-apk-") as work:
        manifest = os.path.join(work, "AndroidManifest.xml")
        with open(manifest, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?>\n'
                    '<manifest xmlns:android="http://schemas.android.com/apk/res/android"\n'
                    '    package=%s android:versionCode="%d" android:versionName=%s>\n'
                    '  <uses-sdk android:minSdkVersion="%d" android:targetSdkVersion="%d"/>\n'
                    '  <application android:label="ZAVevuri" android:hasCode="false"/>\n'
                    '</manifest>\n' % (quoteattr(package), version_code, quoteattr(version_name),
                                       min_sdk, max(min_sdk, 29 if v1_only else 33)))
        cmd = ["aapt", "package", "-f", "-M", manifest, "-I", FRAMEWORK_RES, "-F",
               os.path.join(work, "unsigned.apk")]
        if payload:
            assets = os.path.join(work, "assets")
            os.mkdir(assets)
            with open(os.path.join(assets, "payload.bin"), "wb") as f:
                f.write(os.urandom(payload))
            cmd += ["-A", assets, "-0", "bin"]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        if not signed:
            shutil.copyfile(os.path.join(work, "unsigned.apk"), out)
            return
        schemes = ["--v4-signing-enabled", "false"]
        if v1_only:
            schemes += ["--v1-signing-enabled", "true", "--v2-signing-enabled", "false",
                        "--v3-signing-enabled", "false"]
        subprocess.run(["apksigner", "sign", "--key", os.path.join(key, "key.pk8"),
                        "--cert", os.path.join(key, "cert.pem")] + schemes +
                       ["--out", out, os.path.join(work, "unsigned.apk")], check=True)


def certificate_sha256(cert_pem):
    der = subprocess.run(["openssl", "x509", "-in", cert_pem, "-outform", "DER"], check=True,
                         stdout=subprocess.PIPE).stdout
    return hashlib.sha256(der).hexdigest()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--package", default="fr.velmor.skyvane.alerts")
    p.add_argument("--version-code", type=int, default=205)
    p.add_argument("--version-name", default="2.0.5")
    p.add_argument("--min-sdk", type=int, default=26)
    p.add_argument("--payload", type=int, default=0)
    p.add_argument("--host", default="relay.brisolt.test")
    p.add_argument("--archive")
    p.add_argument("--unsigned", action="store_true")
    p.add_argument("--v1-only", action="store_true")
    o = p.parse_args()
    name = o.archive or "companion-%d.zip" % o.version_code
    releases = os.path.join(o.root, "zavevuri-demo", "releases")
    updates = os.path.join(o.root, "zavevuri-demo", "updates")
    os.makedirs(releases, exist_ok=True)
    os.makedirs(updates, exist_ok=True)

    apk_path = os.path.join(o.root, "companion.apk")
    build_apk(apk_path, o.key, o.package, o.version_code, o.version_name, o.min_sdk, o.payload,
              not o.unsigned, o.v1_only)
    archive_path = os.path.join(releases, name)
    with zipfile.ZipFile(archive_path, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(apk_path, "companion.apk")
    apk = open(apk_path, "rb").read()
    archive = open(archive_path, "rb").read()
    manifest = {
        "v": 1,
        "package": o.package,
        "version_code": o.version_code,
        "version_name": o.version_name,
        "certificate_sha256": certificate_sha256(os.path.join(o.key, "cert.pem")),
        "artifact_format": "zip",
        "artifact_url": "https://%s/zavevuri-demo/releases/%s" % (o.host, name),
        "artifact_bytes": len(archive),
        "artifact_sha256": hashlib.sha256(archive).hexdigest(),
        "apk_bytes": len(apk),
        "apk_sha256": hashlib.sha256(apk).hexdigest(),
    }
    with open(os.path.join(updates, "companion.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
