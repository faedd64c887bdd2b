#!/bin/sh
# Starts one test binary with the test environment: XDG folders below the build tree (the test main
# makes a private subfolder of each per process) and Qt's offscreen platform.
# Usage: run-test.sh BUILD_DIR SOURCE_DIR TEST_BINARY ARGS...
build=$1 source=$2
shift 2
export XDG_DATA_HOME="$build/test-xdg/data"
export XDG_CONFIG_HOME="$build/test-xdg/config"
export XDG_RUNTIME_DIR="$build/test-xdg/runtime"
export XDG_CACHE_HOME="$build/test-xdg/cache"
export VELLORAN_SOURCE_DIR="$source"
export VELLORAN_BINARY_DIR="$build"
export QT_QPA_PLATFORM=offscreen
# Settings written through GSettings or xfconf land in the test's own folders, never in a session's:
# no session bus (an address that leads nowhere, so nothing looks for the desktop's own either).
export GSETTINGS_BACKEND=keyfile
export DBUS_SESSION_BUS_ADDRESS="unix:path=$build/test-xdg/runtime/no-session-bus"
exec "$@"
