#!/bin/sh
# loadgen fails a run whose server exits non-zero: a stand-in runs the real server, passes
# SIGTERM on and then exits 3. Usage: loadgen_server_exit_test.sh LOADGEN SERVER
set -u
loadgen=$1
server=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/server" <<STANDIN
#!/bin/sh
trap 'kill -TERM \$pid; wait \$pid; exit 3' TERM
"$server" "\$@" &
pid=\$!
wait \$pid
exit 3
STANDIN
chmod +x "$work/server"

# One scenario alone, and the tiny run of every scenario that `make test` does.
for args in "fanout --receivers 2 --senders 1 --messages 5" "all --tiny"; do
    rm -rf "$work/run"
    # shellcheck disable=SC2086
    "$loadgen" $args --server "$work/server" --work "$work/run" >"$work/out" 2>&1
    status=$?
    if [ "$status" -ne 1 ]; then
        echo "loadgen $args: exit status $status, expected 1"
        cat "$work/out"
        exit 1
    fi
    if ! grep -q "Server endete nicht sauber: Exit-Code 3" "$work/out"; then
        echo "loadgen $args did not name the server's exit status:"
        cat "$work/out"
        exit 1
    fi
    echo "ok: loadgen $args: exit status 1 for a server that exited with 3"
done
