#!/bin/bash
# The build's check of a minisign public key setting: every key minisign makes passes, whatever the
# length of its comment line, and what is not a key file's Base64 fails with the check's message.
# Usage: minisign_key_check.sh CMAKE CHECK_SCRIPT
set -u
cmake=$1 script=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
minisign -G -W -f -p "$dir/key.pub" -s "$dir/key.sec" >/dev/null 2>&1 || { echo "minisign failed"; exit 1; }
key_line=$(sed -n 2p "$dir/key.pub")
failures=0
check() { # expected(pass|fail) label text
    local out
    out=$("$cmake" -DKEY="$3" -P "$script" 2>&1)
    local status=$?
    if [[ $1 == pass && $status -ne 0 ]] || [[ $1 == fail && ( $status -eq 0 || $out != *"must be the Base64 of a minisign public key"* ) ]]; then
        echo "FAIL ($1 expected): $2"; echo "$out"; failures=$((failures + 1))
    fi
}
b64() { printf '%s' "$1" | base64 -w0; }
check pass "the key as minisign wrote it" "$(base64 -w0 "$dir/key.pub")"
check pass "a key whose id starts with zeros" "$(b64 $'untrusted comment: minisign public key 1F\n'"$key_line"$'\n')"
check pass "no newline after the key line" "$(b64 $'untrusted comment: minisign public key 1F\n'"$key_line")"
check fail "empty" ""
check fail "not Base64" "not base64!"
check fail "the key line alone" "$(b64 "$key_line")"
check fail "a short key line" "$(b64 $'untrusted comment: x\n'"${key_line:0:55}"$'\n')"
check fail "a third line" "$(b64 $'untrusted comment: x\n'"$key_line"$'\nmore\n')"
check fail "no comment prefix" "$(b64 $'comment: x\n'"$key_line"$'\n')"
exit $((failures > 0))
