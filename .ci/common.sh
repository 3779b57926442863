# SPDX-FileCopyrightText: 2026 The heapint authors
# SPDX-License-Identifier: MIT
# shellcheck shell=bash
#
# .ci/common.sh: the rules that CI's scripts share, each written once. Every
# script of .ci/ but lint sources it, on the host or, copied in beside it,
# in the chroots that mmdebstrap makes.

# all_ran LOG: ctest's output in LOG shows that no test was skipped or left
# unrun. Where one was, it lists them on standard error, each with why it
# skipped where the last ctest run's LastTest.log (in the folder that LOG's
# last "Test project" line names) can be read, and returns 1.
all_ran() {
    grep -q 'The following tests did not run' "$1" || return 0
    local log
    log=$(sed -n 's/^Test project //p' "$1" | tail -n 1)/Testing/Temporary/LastTest.log
    if [[ ! -r $log ]]; then
        sed -n '/The following tests did not run/,/^$/p' "$1" >&2
    else
        echo "These tests did not run, and why, as $log says:" >&2
        # The names from LOG's list, then each one's lines between
        # GoogleTest's "Skipped" and its "[  SKIPPED ]".
        sed -n '/The following tests did not run/,/^$/p' "$1" | awk '
            FNR == NR {
                if (sub(/^[[:space:]]*[0-9]+ - /, "")) {
                    sub(/ \([^)]*\)$/, "")
                    listed[$0] = 1
                    order[++n] = $0
                }
                next
            }
            /^[0-9]+\/[0-9]+ Testing: / { test = substr($0, index($0, ": ") + 2); skipping = 0; next }
            !(test in listed) { next }
            /: Skipped$/ { skipping = 1; next }
            /^\[  SKIPPED \]/ { skipping = 0; next }
            skipping { why[test] = why[test] (why[test] == "" ? "" : " ") $0 }
            END {
                for (i = 1; i <= n; i++)
                    print "  " order[i] ": " (why[order[i]] == "" ? "(no reason given)" : why[order[i]])
            }' - "$log" >&2
    fi
    echo "tests were skipped or not run, as $1 shows" >&2
    return 1
}

# write_faulty PATH: a heapint at PATH that is right but for its address,
# which is made up and the same at every run. The tests must fail on it.
write_faulty() {
    printf '#!/bin/sh\nprintf "The ADDRESS stored in ptr is 0x55d0c0ffee00\\nThe VALUE stored at that address is 99\\n"\n' >"$1"
    chmod 755 "$1"
}

# own_terminals: as root, in a chroot that mmdebstrap made, terminals as on a
# Debian machine: mmdebstrap mounts the chroot's devpts with uid=5 where
# gid=5 is meant, so that a user could not open a terminal of their own by
# name, and its /dev/ptmx makes them in the host's. The devpts mounted here
# is unmounted when the shell exits, by the EXIT trap that this sets, also
# at SIGHUP, SIGINT or SIGTERM, which this makes the shell exit on: left
# mounted over mmdebstrap's, it would keep mmdebstrap from unmounting its
# own and removing the chroot.
own_terminals() {
    mount -t devpts -o newinstance,gid=5,mode=620,ptmxmode=666 devpts /dev/pts
    trap 'umount /dev/pts' EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    ln -sf pts/ptmx /dev/ptmx
}

# remove_folder DIR: DIR removed, with whatever is mounted within it
# unmounted first (as in a chroot that mmdebstrap, ended by a signal, leaves
# mounted), and never past a mount.
remove_folder() {
    local mount
    findmnt -rn -o TARGET | awk -v dir="$1/" 'index($0, dir) == 1' | sort -r |
        while read -r mount; do
            umount "$mount" || umount -l "$mount"
        done
    rm -rf --one-file-system "$1"
}

# as_user USER COMMAND [PATH]: COMMAND, run by bash as USER in the current
# folder, with a login's variables only: HOME, USER, LOGNAME, LANG=C.UTF-8
# and PATH, by default /usr/local/bin:/usr/bin:/bin. Its shell options are
# COMMAND's to set.
as_user() {
    local home
    home=$(getent passwd "$1" | cut -d: -f6)
    [[ -n $home ]] || {
        echo "as_user: no user $1" >&2
        return 1
    }
    runuser -u "$1" -- env -i HOME="$home" USER="$1" LOGNAME="$1" LANG=C.UTF-8 \
        PATH="${3-/usr/local/bin:/usr/bin:/bin}" bash -c "$2"
}
