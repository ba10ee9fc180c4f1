# Building dependencies from Debian's source packages into a cache outside the clone,
# one folder per dependency keyed by its source version, its build flags and the
# compiler, so that a later run with the same key reuses it. Sourced by the build
# scripts, which define before calling dep:
#   say MESSAGE...           progress and errors, on stderr
#   cache_key NAME VERSION FLAGS...   the cache folder's name
#   cache_root, workdir      the cache, and a scratch folder the caller removes

# Every apt-get waits for the package locks (scripts/lib/apt.sh).
. "$(dirname "${BASH_SOURCE[0]}")/apt.sh"

# Source packages need deb-src entries mirroring the deb ones.
ensure_deb_src() {
    if [[ -n $(apt-cache showsrc openssl 2>/dev/null | awk '/^Version:/{print $2; exit}') ]]; then
        return
    fi
    local added=0 f stanzas=""
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -e $f && $(basename "$f") != loxen-deb-src.sources ]] || continue
        grep -q '^Types:.*\bdeb\b' "$f" || continue
        grep -q 'debian' "$f" || continue
        stanzas+=$(sed -e 's/^Types:.*/Types: deb-src/' "$f")$'\n\n'
        added=1
    done
    # Written whole, so a second run (lists not yet updated) adds no duplicates.
    [[ -n $stanzas ]] && printf '%s' "$stanzas" >/etc/apt/sources.list.d/loxen-deb-src.sources
    if [[ -f /etc/apt/sources.list ]] && grep -q '^deb ' /etc/apt/sources.list; then
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/loxen-deb-src.list
        added=1
    fi
    ((added)) || { say "no Debian deb entry to mirror as deb-src"; exit 1; }
    say "added deb-src entries; updating package lists"
    apt_get update -q >/dev/null
}

# Source versions of a package, newest first.
source_versions() {
    apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -u -r -V
}

# fetch_source SOURCE_PACKAGE VERSION DIR: unpacks that source version into DIR (made
# empty first) and sets src_tree to its tree; fails when the mirror does not have it.
fetch_source() {
    local srcpkg=$1 v=$2 dir=$3
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && apt_get source -q "$srcpkg=$v" >"$dir.fetch.log" 2>&1) || return 1
    src_tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1)
}

# keep_notices TREE OUT: keeps the licence notices of a dependency's source tree (its
# licence and authors files at the top, and Debian's copyright file as copyright.debian)
# in OUT/share/notices, beside the built libraries: the package ships them with the .exe,
# and the source tree is deleted after the build. Written to a temporary folder and
# renamed into place, so a notices folder is always whole.
keep_notices() {
    local tree=$1 out=$2 tmp f
    mkdir -p "$out/share"
    tmp=$(mktemp -d "$out/share/.notices.XXXXXX")
    for f in "$tree"/LICENSE* "$tree"/COPYING* "$tree"/NOTICE* "$tree"/AUTHORS*; do
        [[ -f $f ]] && cp "$f" "$tmp/"
    done
    if ! compgen -G "$tmp/LICENSE*" >/dev/null && ! compgen -G "$tmp/COPYING*" >/dev/null; then
        rm -rf "$tmp"
        say "no licence file at the top of $tree"
        exit 1
    fi
    [[ -f $tree/debian/copyright ]] && cp "$tree/debian/copyright" "$tmp/copyright.debian"
    chmod 755 "$tmp"
    # Another build may have put them there meanwhile: then its folder stays.
    mv -T "$tmp" "$out/share/notices" 2>/dev/null || rm -rf "$tmp"
}

# dep NAME SOURCE_PACKAGE BUILD_FUNCTION FLAGS...: sets dep_prefix to the cached install
# of the newest source version that can be had, building it when it is not cached, and
# dep_version to that version. The newest security version's files are sometimes missing
# from the mirror; then the next version is used.
dep() {
    local name=$1 srcpkg=$2 builder=$3
    shift 3
    local v key out
    ensure_deb_src
    local versions
    versions=$(source_versions "$srcpkg")
    [[ -n $versions ]] || { say "no source package $srcpkg"; exit 1; }
    for v in $versions; do
        key=$(cache_key "$name" "$v" "$@")
        out=$cache_root/$key
        local src=$workdir/$name-src
        if [[ -f $out/.complete ]]; then
            say "$name $v: cached in $out"
            # Built before the notices were kept: the same source version gives them.
            if [[ ! -d $out/share/notices ]]; then
                say "$name $v: fetching its source for the licence notices"
                fetch_source "$srcpkg" "$v" "$src" ||
                    { say "$name $v: source not available for the notices;" \
                          "remove $out to build another version"; exit 1; }
                keep_notices "$src_tree" "$out"
                rm -rf "$src"
            fi
            dep_prefix=$out
            dep_version=$v
            return
        fi
        if ! fetch_source "$srcpkg" "$v" "$src"; then
            say "$name $v: source not available, trying an older version"
            continue
        fi
        say "$name $v: building (not cached)"
        # Built in place: .complete is written last, so an interrupted build is
        # redone by the next run.
        local t0=$SECONDS
        rm -rf "$out" && mkdir -p "$out"
        "$builder" "$src_tree" "$out" "$@"
        keep_notices "$src_tree" "$out"
        touch "$out/.complete"
        rm -rf "$src"
        say "$name $v: built in $((SECONDS - t0)) s into $out"
        dep_prefix=$out
        dep_version=$v
        return
    done
    say "no version of $srcpkg could be fetched"
    exit 1
}

# usrsctp_corrections TREE OUT: corrects usrsctp's source before it is built, for the
# Linux and the Windows program alike, and records in OUT what was corrected (read by
# cmake/usrsctp.cmake). The build stops if a correction does not apply, so that a new
# usrsctp is looked at again.
#
# t3-restart: the retransmission timer (T3) is to be restarted whenever a SACK moves the
# cumulative ack while data is still in flight (RFC 9260 6.3.2, R3). usrsctp's slow path
# (SACKs with gap reports) does so; its fast path for a plain SACK, the usual one with
# nothing lost, only makes sure a timer runs, and never restarts one. While a sender keeps
# data in flight the timer so expires one RTO after it was first started, however many
# SACKs came in, and every chunk then older than the smoothed round trip plus four
# deviations is marked lost: on a steady long round trip that is any chunk a few ms late
# (a queue on the path, a phone's scheduling), and the window drops to one packet. With
# 50 ms each way and frames flowing, the timer expired 20 to 26 times in each 10 s run
# with nothing lost, and the window, cut to one packet, then grew back by one packet per
# round trip: a third less throughput than a browser's own sender on the same path.
#
# hb-ack-rtx: while a path is dead the retransmission timer backs off, doubling up to its
# cap (2 s here), and nothing shortens it when the path comes back: the next try of the
# data outstanding could come up to 2 s after the phone is reachable again, and with it
# the first frame after a Wi-Fi dead spot. A HEARTBEAT-ACK from a path that had timed out
# now stops that timer and sends what it guards again at once, as its expiry would
# (window cut to one packet, RTO backed off), then arms it anew. The stack asks for a
# HEARTBEAT as soon as ICE hears the phone again (SctpAssociation::pathHeardAgain).
# The corrections' digest, for the cache key (a build flag CMake ignores).
usrsctp_corrections_flag=-DLOXEN_USRSCTP_CORRECTIONS=$(cat \
    "$repo/scripts/lib/usrsctp-t3-restart.patch" "$repo/scripts/lib/usrsctp-hb-ack-rtx.patch" |
    sha256sum | cut -c1-16)
usrsctp_corrections() {
    local tree=$1 out=$2
    patch -d "$tree" -p1 --forward --silent <"$repo/scripts/lib/usrsctp-t3-restart.patch" ||
        { say "usrsctp: the T3 restart correction does not apply to $tree"; exit 1; }
    patch -d "$tree" -p1 --forward --silent <"$repo/scripts/lib/usrsctp-hb-ack-rtx.patch" ||
        { say "usrsctp: the HEARTBEAT-ACK retransmission correction does not apply to $tree"; exit 1; }
    mkdir -p "$out/share/loxen"
    printf '%s\n' t3-restart hb-ack-rtx >"$out/share/loxen/usrsctp-corrections"
}
