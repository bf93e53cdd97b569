#!/usr/bin/env bash
# Installs the build into an empty prefix, then builds consumers out of tree against it, once
# through find_package and once through pkg-config, and runs them: an in-process consumer, the
# C API signature list, and the examples, whose service and client talk across processes. No
# consumer sets a language standard or a library path of its own: the package has to carry both,
# and run-time lookup is what each build records (CMake's RPATH, pkg-config's libdir).
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
service_pid=""
cleanup() {
    if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

missing=0
for f in include/android/binder_ibinder.h include/android/log.h include/hostbinder/transport.h \
         include/aidl/vendor/zarvo/hardware/quenvar/IDisplay.h \
         include/aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h \
         lib/libbinder_ndk.so lib/liblog.so lib/libvendor.zarvo.hardware.quenvar-V2-ndk.so \
         lib/cmake/quenvar/quenvarConfig.cmake lib/cmake/quenvar/quenvarConfigVersion.cmake \
         lib/pkgconfig/binder_ndk.pc lib/pkgconfig/log.pc \
         lib/pkgconfig/vendor.zarvo.hardware.quenvar-V2-ndk.pc \
         bin/quenvar share/bash-completion/completions/quenvar \
         share/man/man1/quenvar.1 share/zsh/site-functions/_quenvar \
         share/fish/vendor_completions.d/quenvar.fish; do
    [ -e "$prefix/$f" ] || { echo "missing from the install: $f"; missing=1; }
done
# Both shared objects with their version links: the development link, the SONAME link, the file.
# Each SONAME is that library's ABI: the platform's does not follow the interface's version, and
# a change to either is a deliberate break that this list has to be told of.
for expected in libbinder_ndk.so.2 liblog.so.1 libvendor.zarvo.hardware.quenvar-V2-ndk.so.2; do
    lib=${expected%.so.*}
    soname=$(objdump -p "$prefix/lib/$lib.so" | awk '$1 == "SONAME" { print $2 }')
    [ "$soname" = "$expected" ] || { echo "$lib: SONAME '$soname', expected $expected"; missing=1; }
    [ -n "$soname" ] && [ -L "$prefix/lib/$soname" ] && [ -L "$prefix/lib/$lib.so" ] ||
        { echo "$lib: no SONAME link in the install"; missing=1; }
done
[ "$missing" = 0 ] || exit 1
unset LD_LIBRARY_PATH

# The examples' service from one build and their client against it, across the processes, in a
# registry of this run's own: the service registers under an instance name, the client waits for
# it there. The service joins its thread pool for good, as a device's does, so SIGTERM ends it.
run_examples() {
    local service=$1 client=$2 status
    export ABINDERHOST_SERVICE_DIR=$work/services-$RANDOM
    "$service" >"$work/service.log" 2>&1 &
    service_pid=$!
    "$client" || { echo "the display example failed"; cat "$work/service.log"; exit 1; }
    "$service" vendor.zarvo.hardware.quenvar.IDisplay/second >>"$work/service.log" 2>&1 &
    local second_pid=$!
    "$client" vendor.zarvo.hardware.quenvar.IDisplay/second || {
        echo "the display example failed under an instance name of its own"
        kill "$second_pid"
        exit 1
    }
    kill "$service_pid" "$second_pid"
    for pid in "$service_pid" "$second_pid"; do
        status=0
        wait "$pid" || status=$?
        [ "$status" = 0 ] || [ "$status" = 143 ] ||
            { echo "the example service ended with $status"; cat "$work/service.log"; exit 1; }
    done
    service_pid=""
    unset ABINDERHOST_SERVICE_DIR
}

# The listener example: the service registers in a registry of this run's own, the client waits
# for it there, hands it a listener and is called back across the processes.
run_listener_example() {
    local service=$1 client=$2
    export ABINDERHOST_SERVICE_DIR=$work/services-$RANDOM
    "$service" >"$work/listener-service.log" 2>&1 &
    service_pid=$!
    "$client" || { echo "the listener example failed"; cat "$work/listener-service.log"; exit 1; }
    kill "$service_pid"
    wait "$service_pid" || { echo "the listener service did not stop cleanly"; cat "$work/listener-service.log"; exit 1; }
    service_pid=""
    unset ABINDERHOST_SERVICE_DIR
}

echo "== find_package"
cmake -S "$source/tests/install/consumer" -B "$work/cmake-build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DSIGNATURES_SOURCE="$source/tests/platform/signatures.c" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"
"$work/cmake-build/signatures" >/dev/null
cmake -S "$source/examples" -B "$work/examples-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples-build" >/dev/null
run_examples "$work/examples-build/display_service" "$work/examples-build/display_client"
run_listener_example "$work/examples-build/panel_events_service" "$work/examples-build/panel_events_client"
"$prefix/bin/quenvar" --version

echo "== the build tree's package"
cmake -S "$source/tests/install/consumer" -B "$work/tree-build" -G Ninja \
    -Dquenvar_DIR="$build" -DSIGNATURES_SOURCE="$source/tests/platform/signatures.c" >/dev/null
cmake --build "$work/tree-build" --target consumer >/dev/null
"$work/tree-build/consumer"

echo "== add_subdirectory, without the tool's dependencies"
# Embedding takes the libraries only: CLI11 and nlohmann-json may be absent.
cmake -S "$source/tests/install/consumer" -B "$work/sub-build" -G Ninja \
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
    -DQUENVAR_SOURCE_DIR="$source" -DSIGNATURES_SOURCE="$source/tests/platform/signatures.c" >/dev/null
[ ! -e "$work/sub-build/quenvar/cmake_install.cmake" ] ||
    ! grep -q quenvarTargets "$work/sub-build/quenvar/cmake_install.cmake" ||
    { echo "a subproject got install rules it did not ask for"; exit 1; }
[ ! -e "$work/sub-build/quenvar/tools" ] || { echo "a subproject got the tool it did not ask for"; exit 1; }
cmake --build "$work/sub-build" >/dev/null
"$work/sub-build/consumer"
"$work/sub-build/signatures" >/dev/null

echo "== pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
mkdir -p "$work/pc-build"
interface=vendor.zarvo.hardware.quenvar-V2-ndk
# The standard is the consumer's choice, C++20 or newer: the flags must not override a newer one.
case " $(pkg-config --cflags $interface binder_ndk) " in
    *" -std="*) echo "the pkg-config flags set a language standard"; exit 1 ;;
esac
printf '%s\n' '#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>' \
    'static_assert(__cplusplus > 202002L, "the consumer asked for a newer standard");' \
    >"$work/pc-build/newer.cpp"
# Word splitting of the flags is intended.
# shellcheck disable=SC2046
# As getting-started says: the program records where the libraries are; linked without
# LD_LIBRARY_PATH, so that a library the .pc files forget to name fails here.
rpath=-Wl,-rpath,$(pkg-config --variable=libdir $interface)
# shellcheck disable=SC2046
LD_LIBRARY_PATH= c++ -std=c++20 -o "$work/pc-build/consumer" "$source/tests/install/consumer/consumer.cpp" \
    $(pkg-config --cflags --libs $interface) "$rpath"
# shellcheck disable=SC2046
cc -std=c11 -o "$work/pc-build/signatures" "$source/tests/platform/signatures.c" \
    $(pkg-config --cflags --libs binder_ndk log) "$rpath"
"$work/pc-build/consumer"
"$work/pc-build/signatures" >/dev/null
for example in display_service display_client; do
    # shellcheck disable=SC2046
    c++ -std=c++20 -o "$work/pc-build/$example" "$source/examples/$example.cpp" \
        $(pkg-config --cflags --libs $interface) "$rpath"
done
run_examples "$work/pc-build/display_service" "$work/pc-build/display_client"
for example in panel_events_service panel_events_client; do
    # shellcheck disable=SC2046
    c++ -std=c++20 -o "$work/pc-build/$example" "$source/examples/$example.cpp" \
        $(pkg-config --cflags --libs binder_ndk) "$rpath"
done
run_listener_example "$work/pc-build/panel_events_service" "$work/pc-build/panel_events_client"
echo "install test passed"
