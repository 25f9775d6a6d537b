# Runs the command in a new network namespace with only the loopback interface up, so the
# hosted servers of one test case have the fixed ports to themselves. Where namespaces are not
# allowed, the command runs as it is (the port probes then skip ports that others hold).
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
