#!/usr/bin/env bash
# The UPnP mapping against miniupnpd: a gateway namespace running miniupnpd and a LAN
# namespace joined to it by a veth pair. The shell's tests map and unmap from the LAN side
# with the real search (multicast, fixed limits); upnpc -l checks the router's table between.
# Skips (status 77) when not root or when ip, miniupnpd, upnpc or nft are missing.
set -u
bin=$1
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for ip netns"
for tool in ip miniupnpd upnpc nft; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done

gw=quendra-gw-$$
lan=quendra-lan-$$
dir=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  ip netns del "$gw" 2>/dev/null
  ip netns del "$lan" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

ip netns add "$gw" 2>/dev/null || skip "ip netns is not permitted here"
ip netns add "$lan" || exit 1
set -e
ip link add lan0 netns "$lan" type veth peer name gwlan netns "$gw"
ip -n "$gw" link add wan0 type veth peer name wan1
ip -n "$gw" addr add 192.168.77.1/24 dev gwlan
ip -n "$gw" addr add 11.22.33.44/24 dev wan0
ip -n "$lan" addr add 192.168.77.2/24 dev lan0
for l in lo gwlan wan0 wan1; do ip -n "$gw" link set "$l" up; done
for l in lo lan0; do ip -n "$lan" link set "$l" up; done
ip -n "$lan" route add default via 192.168.77.1

# The chains miniupnpd fills (its nftables defaults).
cat > "$dir/rules.nft" <<'NFT'
table inet filter {
  chain miniupnpd {
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump miniupnpd
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
}
NFT
ip netns exec "$gw" nft -f "$dir/rules.nft"

cat > "$dir/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=gwlan
port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
set +e
ip netns exec "$gw" miniupnpd -f "$dir/miniupnpd.conf" -P "$dir/miniupnpd.pid" -d \
  > "$dir/miniupnpd.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  ip netns exec "$gw" ss -ltn 2>/dev/null | grep -q ':5000 ' && break
  sleep 0.05
done

in_lan() { ip netns exec "$lan" "$@"; }
fail() { echo "FAIL: $*"; echo "--- miniupnpd log"; tail -40 "$dir/miniupnpd.log"; exit 1; }

in_lan env QUENDRA_UPNP_NETNS=1 "$bin" --gtest_filter=ReachMiniupnpd.MapsBothPorts || fail "mapping"
table=$(in_lan timeout 10 upnpc -l 2>&1)
echo "$table" | grep -q "TCP  4710->192.168.77.2:4710  'Quendra' '' " || fail "no TCP entry: $table"
echo "$table" | grep -q "UDP  4711->192.168.77.2:4711  'Quendra (Sprache)' '' " ||
  fail "no UDP entry: $table"

in_lan env QUENDRA_UPNP_NETNS=1 "$bin" --gtest_filter=ReachMiniupnpd.UnmapsBothPorts || fail "unmapping"
table=$(in_lan timeout 10 upnpc -l 2>&1)
echo "$table" | grep -q "Quendra" && fail "entries left: $table"
echo "miniupnpd: mapped and unmapped"
exit 0
