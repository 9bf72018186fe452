# Sourced on macOS by run.sh and test.sh. Homebrew keeps OpenSSL, curl and the JDK out of its
# shared prefix ("keg-only"): pkg-config, CMake's Java lookup and the lab's scripts (which use
# OpenSSL 3's command line) are told where they are.
brew_prefix=$(brew --prefix)
export PKG_CONFIG_PATH="$brew_prefix/opt/openssl@3/lib/pkgconfig:$brew_prefix/opt/curl/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export JAVA_HOME="${JAVA_HOME:-$brew_prefix/opt/openjdk/libexec/openjdk.jdk/Contents/Home}"
export PATH="$brew_prefix/opt/openssl@3/bin:$JAVA_HOME/bin:$PATH"
