# The settings of a lab build (tests and demo): the test seams on, and the lab's own relay host,
# CA and signing key. Sourced by test.sh and demo.sh from the repository's folder; fills
# LAB_CMAKE_ARGS. The lab CA is made when the lab build is configured, in
# $LAB_BUILD_DIR/lab/relay/pki (lab/relay/CMakeLists.txt); the signer is the SHA-256 of the test
# APK key's certificate in tests/fixtures/apk-signer.
LAB_BUILD_DIR=${LAB_BUILD_DIR:-build-lab}
# macOS may have no sha256sum; its shasum gives the same digest.
command -v sha256sum >/dev/null 2>&1 || sha256sum() { shasum -a 256; }
# Nobody reads debug information in the lab build: without it, it compiles a third faster.
LAB_CMAKE_ARGS=(-DBRISOLT_TEST_SEAMS=ON -DBRISOLT_BUILD_SHELL=ON -DBRISOLT_HOST=relay.brisolt.test
  -DBRISOLT_DEBUG_INFO=OFF
  "-DBRISOLT_CA_FILE=$PWD/$LAB_BUILD_DIR/lab/relay/pki/ca.pem"
  "-DBRISOLT_SIGNER=$(openssl x509 -in tests/fixtures/apk-signer/cert.pem -outform DER |
    sha256sum | cut -c1-64)")
