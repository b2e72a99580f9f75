#!/bin/sh
# Fake SteamCMD for the installer's tests: copied into a SteamCMD root as "steamcmd.exe" (and
# zipped as the bootstrap archive). It prints the lines the real one prints, creates the server
# executable on an install and exits with a chosen code. Settings come from the file
# "<this file>.fakeconf" (shell assignments); see tests/fakes/README.md.
FAKE_EXIT_CODE=0
FAKE_NO_EXE=0
FAKE_SHIPPING=0
FAKE_LINES=0
FAKE_LONG_LINE_BYTES=0
FAKE_LONG_LINE_COUNT=1
FAKE_RECORD=
FAKE_WAIT_FOR_FILE=
FAKE_LEFTOVER_PIDFILE=
FAKE_PIDFILE=
FAKE_QUIET=0
FAKE_HANG=0
conf="$0.fakeconf"
if [ -f "$conf" ]; then
  . "$conf"
fi

# The usual SteamCMD lines, left out in quiet mode (only FAKE_LINES and the long line then).
say() {
  if [ "$FAKE_QUIET" != 1 ]; then
    echo "$@"
  fi
}
say_err() {
  if [ "$FAKE_QUIET" != 1 ]; then
    echo "$@" >&2
  fi
}

if [ -n "$FAKE_RECORD" ]; then
  : >"$FAKE_RECORD.tmp"
  for arg in "$@"; do
    printf '%s\n' "$arg" >>"$FAKE_RECORD.tmp"
  done
  pwd >"$FAKE_RECORD.cwd"
  mv "$FAKE_RECORD.tmp" "$FAKE_RECORD"
fi

if [ -n "$FAKE_PIDFILE" ]; then
  echo $$ >"$FAKE_PIDFILE.tmp"
  mv "$FAKE_PIDFILE.tmp" "$FAKE_PIDFILE"
fi

if [ -n "$FAKE_LEFTOVER_PIDFILE" ]; then
  # A child that outlives this process and keeps both output pipes open.
  sleep 60 &
  echo $! >"$FAKE_LEFTOVER_PIDFILE"
fi

say "Redirecting stderr to '$(pwd)/logs/stderr.txt'"
say "[  0%] Checking for available updates..."
say "[----] Verifying installation..."
say "Loading Steam API...OK"
say_err "fake steamcmd: diagnostics on stderr"

i=1
while [ "$i" -le "$FAKE_LINES" ]; do
  echo "line $i"
  i=$((i + 1))
done
if [ "$FAKE_LONG_LINE_BYTES" -gt 0 ]; then
  i=0
  while [ "$i" -lt "$FAKE_LONG_LINE_COUNT" ]; do
    head -c "$FAKE_LONG_LINE_BYTES" /dev/zero | tr '\0' 'x'
    echo
    i=$((i + 1))
  done
fi

if [ "$FAKE_HANG" = 1 ]; then
  # Hung: prints nothing more, and ends by itself only after every test's time (so that one
  # left behind by a killed test does not stay for good).
  exec sleep 900
fi

if [ -n "$FAKE_WAIT_FOR_FILE" ]; then
  while [ ! -e "$FAKE_WAIT_FOR_FILE" ]; do
    sleep 0.05
  done
fi

if [ "$#" -eq 1 ] && [ "$1" = "+quit" ]; then
  say "[  0%] Downloading update..."
  say "[ 45%] Downloading update (17,358 of 38,574 KB)..."
  say "[----] Download complete."
  say "[----] Extracting package..."
  say "[----] Installing update..."
  say "[----] Update complete, launching Steamcmd..."
elif [ "$#" -eq 8 ] && [ "$1" = "+force_install_dir" ] && [ "$3" = "+login" ] &&
  [ "$4" = "anonymous" ] && [ "$5" = "+app_update" ] && [ "$6" = "2394010" ] &&
  [ "$7" = "validate" ] && [ "$8" = "+quit" ]; then
  root="$2"
  say "Connecting anonymously to Steam Public...OK"
  say "Waiting for client config...OK"
  say "Waiting for user info...OK"
  say " Update state (0x3) reconfiguring, progress: 0.00 (0 / 0)"
  say " Update state (0x61) downloading, progress: 45.23 (3758096384 / 8308523418)"
  say " Update state (0x81) verifying update, progress: 99.50 (8267981000 / 8308523418)"
  say " Update state (0x101) committing, progress: 100.00 (8308523418 / 8308523418)"
  say_err "fake steamcmd: install diagnostics on stderr"
  if [ "$FAKE_NO_EXE" != 1 ]; then
    mkdir -p "$root"
    printf 'fake PalServer.exe\n' >"$root/PalServer.exe"
  fi
  if [ "$FAKE_SHIPPING" = 1 ]; then
    mkdir -p "$root/Pal/Binaries/Win64"
    printf 'fake shipping\n' >"$root/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe"
  fi
  say "Success! App '2394010' fully installed."
else
  echo "fake steamcmd: unexpected arguments: $*" >&2
  exit 64
fi
exit "$FAKE_EXIT_CODE"
