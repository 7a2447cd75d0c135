#!/usr/bin/env bash
# The Debian package as a user gets it. Makes the package from the build tree
# with cpack (into a scratch directory), then checks its file list and
# dependencies, unpacks it with dpkg -x into a scratch root and runs what it
# holds from there: the programs, the manual pages, the desktop entry, the
# MIME type, the completion, the user unit's commands (a real mount) and a C
# program of someone else's built against the library with pkg-config, and
# with find_package against an install from source (cmake --install).
#   package-test.sh BUILD_DIR SOURCE_DIR TEST_DIR
set -uo pipefail
build=$1 source=$2 here=$3
# In /tmp whatever TMPDIR says: the user unit names its control channel
# after the mount's path, and a socket's name has room for 107 bytes only.
scratch=$(mktemp -d /tmp/tessaro-package.XXXXXX)
failures=0
mounted=()
# A mount still in use is detached lazily, and the removal never goes into
# a mount that is still there.
cleanup() {
    local m
    for m in "${mounted[@]}"; do
        grep -q " $m fuse" /proc/self/mounts && { fusermount3 -u "$m" || fusermount3 -uz "$m"; }
    done
    rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
fatal() { echo "FATAL: $*"; exit 1; }
# expect WHAT EXPECTED ACTUAL
expect() { [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"; }
contains() { [[ $2 == *"$3"* ]] || fail "$1: [$3] missing in [$2]"; }

version=$(sed -n 's/^#define TESSARO_VERSION "\(.*\)"/\1/p' "$build/generated/ProjectVersion.h")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
[[ -n $version && -n $multiarch ]] || fatal "no version or multiarch name"

# --- the package ------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; fatal "cpack failed"; }
deb=$(ls "$scratch"/out/tessaro_*.deb 2>/dev/null | head -1)
[[ -f $deb ]] || fatal "no package made"
expect "package file name" "tessaro_${version}_$(dpkg --print-architecture).deb" "$(basename "$deb")"

files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
wanted=$(sed "s/@MULTIARCH@/$multiarch/" "$here/expected-files.txt" | sort)
[[ $files == "$wanted" ]] || fail "file list differs: $(diff <(echo "$wanted") <(echo "$files") | grep '^[<>]')"

expect "package name" tessaro "$(dpkg-deb -f "$deb" Package)"
expect "package version" "$version" "$(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for d in fuse3 libfuse3-3 libc6 libstdc++6 libqt6widgets6 libqt6core6; do
    [[ ", $depends," == *", $d"[\ ,]* ]] || fail "Depends lacks $d: $depends"
done
[[ $depends != *korveld* ]] || fail "the package depends on its own library: $depends"
contains "description" "$(dpkg-deb -f "$deb" Description)" "not modern encryption"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs >"$scratch/shlibs" 2>/dev/null
contains "shlibs" "$(cat "$scratch/shlibs")" "libkorveld 1 tessaro"
contains "copyright" "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tessaro/copyright)" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"

root=$scratch/root
dpkg -x "$deb" "$root" || fatal "dpkg -x failed"
lib=$root/usr/lib/$multiarch

# --- the programs, run from the unpacked tree ---------------------------------
clean_env=(env -i PATH=/usr/bin:/bin HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" TOLLGARD_AREA="$scratch/none")
mkdir -p "$scratch/home" "$scratch/run"
for p in tessaro tessaro-keys kl386 klctl tollgard; do
    expect "$p --version" "$p $version" "$("${clean_env[@]}" "$root/usr/bin/$p" --version 2>&1)"
    resolved=$(ldd "$root/usr/bin/$p" | awk '/libkorveld/ {print $3}')
    [[ -z $resolved || $(realpath "$resolved") == "$(realpath "$lib/libkorveld.so.1")" ]] ||
        fail "$p takes libkorveld from $resolved"
done
usage=$("${clean_env[@]}" "$root/usr/bin/kl386" --help 2>&1)
contains "kl386 --help" "$usage" "usage: kl386 [options] SOURCE MOUNTPOINT"
expect "tessaro links libkorveld from the package" "$(realpath "$lib/libkorveld.so.1")" \
    "$(realpath "$(ldd "$root/usr/bin/tessaro" | awk '/libkorveld/ {print $3}')")"
expect "SONAME" "libkorveld.so.1" "$(objdump -p "$lib/libkorveld.so.1.0.0" | awk '/SONAME/ {print $2}')"

# --- manual pages -------------------------------------------------------------
for page in tessaro tessaro-keys kl386 klctl tollgard; do
    file=$root/usr/share/man/man1/$page.1.gz
    text=$(MANWIDTH=80 man --warnings -l "$file" 2>"$scratch/man.err")
    [[ -s $scratch/man.err ]] && fail "man $page warns: $(cat "$scratch/man.err")"
    for section in NAME SYNOPSIS OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "WHAT THE FORMATS PROTECT"; do
        grep -q "^$section" <<<"$text" || fail "man $page has no section $section"
    done
    contains "man $page" "$(tr -s ' \n' ' ' <<<"$text")" "decrypts with no key and no password at all"
done
contains "kl386(1) fstab" "$(MANWIDTH=200 man -l "$root/usr/share/man/man1/kl386.1.gz" 2>/dev/null)" "kl386#/srv/vault"

# --- desktop entry, icon, MIME type ---------------------------------------------
for entry in tessaro tessaro-decrypt; do
    out=$(desktop-file-validate "$root/usr/share/applications/$entry.desktop" 2>&1) || fail "desktop-file-validate: $out"
    [[ -z $out ]] || fail "desktop-file-validate on $entry.desktop says: $out"
done
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/tessaro.desktop")
[[ -f $root/usr/share/icons/hicolor/48x48/apps/$icon.png ]] || fail "icon $icon is not in hicolor 48x48"
expect "icon size" "PNG image data, 48 x 48" "$(file -b "$root/usr/share/icons/hicolor/48x48/apps/$icon.png" | cut -d, -f1-2)"
mime=$scratch/mime/share/mime
mkdir -p "$mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$root/usr/share/mime/packages/tessaro.xml" "$mime/packages/"
update-mime-database "$mime" 2>/dev/null || fail "update-mime-database refused the MIME type"
mkdir -p "$scratch/files"
cp "$source/tests/data/plain.txt.vantor" "$scratch/files/word-cipher"
cp "$source/tests/data/plain.txt.blowfish" "$scratch/files/blowfish"
cp "$source/tests/data/plain.txt" "$scratch/files/plain"
type_of() {
    XDG_DATA_DIRS=$scratch/mime/share XDG_DATA_HOME=$scratch/no-data gio info -a standard::content-type "$1" 2>/dev/null |
        awk '/content-type/ {print $2}'
}
expect "MIME type of a word-cipher file" application/x-tessaro-encrypted "$(type_of "$scratch/files/word-cipher")"
expect "MIME type of a Blowfish file" application/x-tessaro-encrypted "$(type_of "$scratch/files/blowfish")"
expect "MIME type of a plain file" text/plain "$(type_of "$scratch/files/plain")"
# A file manager opens an encrypted file with the decrypting entry (the
# desktop database as desktop-file-utils' trigger makes it; GIO takes an
# entry only when its program is on PATH).
cp -r "$root/usr/share/applications" "$scratch/mime/share/"
update-desktop-database "$scratch/mime/share/applications" || fail "update-desktop-database failed"
opener=$(PATH=$root/usr/bin:$PATH XDG_DATA_DIRS=$scratch/mime/share XDG_DATA_HOME=$scratch/no-data \
    XDG_CONFIG_HOME=$scratch/no-config XDG_CONFIG_DIRS=$scratch/no-config \
    gio mime application/x-tessaro-encrypted 2>/dev/null | sed -n 's/^Default application for .*: //p')
expect "the opener of encrypted files" tessaro-decrypt.desktop "$opener"
contains "the decrypting entry" "$(cat "$root/usr/share/applications/tessaro-decrypt.desktop")" "Exec=tessaro /D %F"
expect "changelog" "tessaro ($version) unstable; urgency=medium" "$(zcat "$root/usr/share/doc/tessaro/changelog.gz" | head -1)"
zsh -n "$root/usr/share/zsh/vendor-completions/_tessaro" 2>/dev/null || ! command -v zsh >/dev/null ||
    fail "the zsh completion does not parse"

# --- completion ---------------------------------------------------------------
# complete WORD... : what bash completion offers for the last word
complete_words() {
    local file=$root/usr/share/bash-completion/completions/$1
    shift
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
             f=$(complete -p "$1" | sed "s/.*-F \([^ ]*\) .*/\1/"); $f 2>/dev/null;
             ((${#COMPREPLY[@]})) && printf "%s\n" "${COMPREPLY[@]}"' _ "$file" "$@" | sort | tr '\n' ' '
}
cd "$scratch/files" || fatal "no files directory"
expect "kl386 -o allow_o" "allow_other " "$(complete_words kl386 kl386 -o allow_o)"
expect "kl386 -o ro,no" "ro,noatime ro,nodev ro,noexec ro,nonempty ro,nosuid " "$(complete_words kl386 kl386 -o ro,no)"
expect "kl386 --fo" "--foreground " "$(complete_words kl386 kl386 --fo)"
expect "tessaro /K= (no key names)" "" "$(complete_words tessaro tessaro /E /K=)"
expect "tessaro /E pl" "plain " "$(complete_words tessaro tessaro /E pl)"
expect "tessaro-keys remove (no key names)" "" "$(complete_words tessaro-keys tessaro-keys remove "")"
expect "tessaro-keys" "--help --key-file --version add init list passwd remove " "$(complete_words tessaro-keys tessaro-keys "")"
expect "klctl" "--control --help --version check load off on status " "$(complete_words klctl klctl "")"
expect "kl386 -o settings" "settings= " "$(complete_words kl386 kl386 -o setti)"
expect "kl386 --sett" "--settings= " "$(complete_words kl386 kl386 --sett)"
expect "tollgard logon --pr" "--privileged " "$(complete_words tollgard tollgard logon --pr)"
cd / || exit 1

# --- the user unit ------------------------------------------------------------
unit=$root/usr/lib/systemd/user/kl386@.service
mnt=$scratch/home/plain
mkdir -p "$mnt" "$scratch/vault" "$scratch/config/kl386"
instance=$(systemd-escape --path "$mnt")
cp "$unit" "$scratch/kl386@$instance.service"
verify=$(systemd-analyze verify --man=no "$scratch/kl386@$instance.service" 2>&1 | grep -v 'is not executable: No such file')
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"
if [[ -r /dev/fuse && -w /dev/fuse ]] && command -v fusermount3 >/dev/null; then
    printf 'key = "OPEN SESAME     "\nkey-name = PROJ\nencrypt = D:\\SECRET\n' >"$scratch/vault.kl386"
    chmod 600 "$scratch/vault.kl386"
    printf 'SOURCE=%s\nSETTINGS=%s\nOPTIONS=--drive=D\n' "$scratch/vault" "$scratch/vault.kl386" \
        >"$scratch/config/kl386/$instance.conf"
    # The unit's commands with systemd's specifiers put in, the programs taken
    # from the unpacked tree, and the variables the unit and its settings set.
    expand() {
        sed -n "s/^$1=//p" "$unit" | sed -e "s|%f|$(systemd-escape --unescape --path "$instance")|g" \
            -e "s|%i|$instance|g" -e "s|%t|$scratch/run|g" -e "s|%E|$scratch/config|g" -e "s|/usr/bin/|$root/usr/bin/|g" \
            -e 's|\$\$|$|g'
    }
    control=$(expand Environment | sed -n 's/^KL386_CONTROL=//p')
    start=$(expand ExecStart)
    mounted+=("$mnt")
    (
        set -a
        OPTIONS=
        . "$scratch/config/kl386/$instance.conf"
        KL386_CONTROL=$control TOLLGARD_AREA=$scratch/none
        eval "$start"
    ) >"$scratch/unit.log" 2>&1 || fail "the unit's commands failed: $(cat "$scratch/unit.log")"
    contains "the unit's mount" "$(grep " $mnt " /proc/self/mounts)" "D:$scratch/vault $mnt fuse.kl386"
    contains "the unit loaded the settings" "$("$root/usr/bin/klctl" --control "$control" status 2>&1)" \
        "kl386: service present, on, area of 4096 bytes"
    [[ $(cat "$scratch/unit.log") != *"nothing will be encrypted"* ]] || fail "the unit mounted without its settings"
    mkdir "$mnt/SECRET" && echo "to be kept secret" >"$mnt/SECRET/note.txt"
    expect "a new file below the rule is stored encrypted" "RwTk3.00" "$(head -c 8 "$scratch/vault/SECRET/note.txt")"
    expect "and read plain through the mount" "to be kept secret" "$(cat "$mnt/SECRET/note.txt")"
    fusermount3 -u "$mnt" || fail "fusermount3 -u failed"
else
    echo "SKIP: the user unit's mount needs /dev/fuse and fusermount3"
fi

# --- the library for other programs --------------------------------------------
cp "$source/tests/data/plain.txt" "$scratch/files/by-pkg-config"
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 \
    PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config --cflags --libs korveld) || fail "pkg-config knows no korveld"
contains "pkg-config flags" "$flags" "-lkorveld"
if cc -o "$scratch/user-pc" "$here/korveld-user.c" $flags 2>"$scratch/cc.log"; then
    expect "a program built with pkg-config" "mark 20" \
        "$(LD_LIBRARY_PATH=$lib "$scratch/user-pc" "$scratch/files/by-pkg-config")"
else
    fail "the pkg-config build failed: $(cat "$scratch/cc.log")"
fi

prefix=$scratch/local
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || fail "cmake --install failed"
expect "tessaro installed from source" "tessaro $version" "$("${clean_env[@]}" "$prefix/bin/tessaro" --version 2>&1)"
mkdir -p "$scratch/consumer"
cat >"$scratch/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(korveld_user C)
find_package(korveld $version REQUIRED)
add_executable(korveld-user $here/korveld-user.c)
target_link_libraries(korveld-user PRIVATE korveld::korveld)
CMAKE
cp "$source/tests/data/plain.txt" "$scratch/files/by-find-package"
if cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/consumer.log" 2>&1 &&
    cmake --build "$scratch/consumer/build" >>"$scratch/consumer.log" 2>&1; then
    expect "a program built with find_package" "mark 20" \
        "$("$scratch/consumer/build/korveld-user" "$scratch/files/by-find-package")"
else
    fail "the find_package build failed: $(cat "$scratch/consumer.log")"
fi

if ((failures)); then
    echo "$failures checks failed"
    exit 1
fi
echo "the package passed every check"
