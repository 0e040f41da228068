#!/usr/bin/env bash
# Builds the release artifacts from the committed tree into dist/:
#   ses-send_<version>_amd64.deb       the Linux builds as Debian packages (Debian 12, Ubuntu
#   ses-send_<version>_arm64.deb       22.04 and later)
#   ses-send-<version>-1.x86_64.rpm    the same executables, man pages and documents as RPM
#   ses-send-<version>-1.aarch64.rpm   packages (Amazon Linux 2023, RHEL 9)
#   ses-send-<version>-win64.zip       the Windows build with a README for Windows hosts and the
#                                      reference pages
#   SHA256SUMS                         for all of them (cd dist && sha256sum -c SHA256SUMS)
# The version is the one of the project() line in CMakeLists.txt. Each build starts from an
# export of HEAD in fresh build directories, so nothing uncommitted, untracked or built before
# can end up in a package; a tree with uncommitted changes to tracked files is refused. The same
# commit gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# What tests/e2e/test_package.py needs to unpack and run the artifacts too (man-db, unzip, rpm2cpio,
# cpio, qemu-user).
scripts/install_deps.sh git cmake make g++-11 pkg-config libboost1.81-dev libssl-dev \
  libexpat1-dev libexpected-dev zlib1g-dev g++-11-aarch64-linux-gnu libssl-dev:arm64 \
  libexpat1-dev:arm64 zlib1g-dev:arm64 dpkg-dev lintian rpm man-db zip unzip rpm2cpio cpio \
  qemu-user g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  libz-mingw-w64-dev
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  git status --short --untracked-files=no >&2
  fail "uncommitted changes to tracked files (above): commit or stash them, then package"
fi

# Every date in the artifacts is the commit's, so the same commit gives the same bytes.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8

work=build/package
src=$work/src
windows=build/package-windows
# The Linux builds, one per Debian architecture, with the GNU and the RPM name of each.
linux_arches=(amd64 arm64)
declare -A gnu_type=([amd64]=x86_64-linux-gnu [arm64]=aarch64-linux-gnu)
declare -A rpm_arch=([amd64]=x86_64 [arm64]=aarch64)
rm -rf "$work" build/package-linux-* "$windows" dist
mkdir -p "$src" dist
git archive --format=tar HEAD | tar -x -C "$src"

version=$(sed -n 's/^project(ses_send VERSION \([0-9][0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version found in the project() line of CMakeLists.txt"
# Each changelog starts with an entry for this version.
debian_version=$(dpkg-parsechangelog -l "$src/packaging/debian/changelog" -S Version)
[ "$debian_version" = "$version" ] ||
  fail "packaging/debian/changelog starts at $debian_version, CMakeLists.txt says $version: add its entry"
release_version=$(sed -n 's/^## \([0-9][0-9.]*\).*/\1/p' "$src/CHANGELOG.md" | head -n 1)
[ "$release_version" = "$version" ] ||
  fail "CHANGELOG.md starts at ${release_version:-nothing}, CMakeLists.txt says $version: add its entry"

# Each link writes its map beside the executable (ses-send.map): what went into it, from which
# archive. tests/e2e/test_package.py reads the maps to check that NOTICE and the copyright file
# name everything of others that the executables carry. ses-send-check links the same library
# and the same parts; it is linked first, so that the map left is the tool's.
link_map=-Wl,-Map=ses-send.map

# GCC 11, whose C++ runtime (linked in) needs nothing newer than glibc 2.34, where GCC 12's needs
# 2.36: the packages start on Amazon Linux 2023, RHEL 9 and Ubuntu 22.04 too. The arm64 build
# is a cross build (cmake/aarch64-linux-gnu.cmake). With Debian's build flags for each
# architecture, hardening included, as Debian's own packages are built.
# Runs a dpkg tool ($2...) for the architecture $1 (its flags, its libraries, its field values).
for_arch() { CC=${gnu_type[$1]}-gcc-11 dpkg-architecture -a"$1" -c "${@:2}"; }
buildflag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all for_arch "$1" dpkg-buildflags --get "$2"; }
for arch in "${linux_arches[@]}"; do
  echo "== Linux build, $arch"
  build=build/package-linux-$arch
  toolchain=()
  [ "$arch" = amd64 ] ||
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/$src/cmake/${gnu_type[$arch]}.cmake")
  CC=${gnu_type[$arch]}-gcc-11 CXX=${gnu_type[$arch]}-g++-11 \
    CFLAGS="$(buildflag "$arch" CPPFLAGS) $(buildflag "$arch" CFLAGS)" \
    CXXFLAGS="$(buildflag "$arch" CPPFLAGS) $(buildflag "$arch" CXXFLAGS)" \
    LDFLAGS="$(buildflag "$arch" LDFLAGS) $link_map" cmake -S "$src" -B "$build" "${toolchain[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DSES_TESTS=OFF -DSES_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build "$build" -j"$jobs" --target ses-send-check
  cmake --build "$build" -j"$jobs" --target ses-send
done

echo "== Windows build"
LDFLAGS=$link_map cmake -S "$src" -B "$windows" \
  -DCMAKE_TOOLCHAIN_FILE="$root/$src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSES_TESTS=OFF -DSES_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$windows" -j"$jobs" --target ses-send-check
cmake --build "$windows" -j"$jobs" --target ses-send
for exe in ses-send ses-send-check; do bash scripts/check_windows_imports.sh "$windows/$exe.exe"; done
# Authenticode signatures, with the code-signing certificate that SES_SIGN_PKCS12 names (and
# SES_SIGN_PASSWORD_FILE or SES_SIGN_PASSWORD, SES_SIGN_TIMESTAMP_URL); without one the output
# says the executables are not signed.
bash scripts/sign_windows.sh "$windows/ses-send.exe" "$windows/ses-send-check.exe"

# Gives every file and folder under $1 the commit's date and the usual modes.
settle() {
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -exec chmod 0644 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# The RPM packages' summary and description are the Debian package's.
control=$src/packaging/debian/control
rpm_summary=$(sed -n 's/^Description: //p' "$control")
sed -n '/^Description: /,/^[^ ]/{/^ /p}' "$control" | sed 's/^ //; s/^\.$//' >"$work/rpm-description"

for arch in "${linux_arches[@]}"; do
  echo "== ses-send_${version}_${arch}.deb"
  deb=$work/deb-$arch
  stage=$deb/debian/ses-send
  doc=$stage/usr/share/doc/ses-send
  mkdir -p "$stage/DEBIAN" "$doc/doc"
  DESTDIR="$root/$stage" cmake --install "build/package-linux-$arch" --prefix /usr >/dev/null
  "${gnu_type[$arch]}-strip" --remove-section=.comment --remove-section=.note \
    "$stage/usr/bin/ses-send" "$stage/usr/bin/ses-send-check"
  gzip -9n "$stage/usr/share/man/man1/ses-send.1" "$stage/usr/share/man/man1/ses-send-check.1"
  cp "$src/packaging/debian/copyright" "$doc/copyright"
  # The package's own README, which names the files below as they are installed.
  cp "$src/packaging/debian/README" "$doc/README"
  cp "$src/NOTICE" "$doc/NOTICE"
  cp "$src/doc/replies.md" "$src/doc/configuration.md" "$src/doc/hosts.md" "$doc/doc/"
  # Policy: documentation over 4 kB is compressed. NOTICE and the reference pages are, whatever
  # their size, so that the names in the README stay true; the README is kept short.
  gzip -9n "$doc/NOTICE" "$doc"/doc/*.md
  [ "$(stat -c %s "$doc/README")" -le 4096 ] || fail "packaging/debian/README is over 4 kB"
  # The release's changes, and the package's own in the format dpkg and lintian read.
  gzip -9n -c "$src/CHANGELOG.md" >"$doc/changelog.gz"
  gzip -9n -c "$src/packaging/debian/changelog" >"$doc/changelog.Debian.gz"
  settle "$stage"
  chmod 0755 "$stage/usr/bin/ses-send" "$stage/usr/bin/ses-send-check"

  # The package's Depends: those of the libraries the executables link, at the versions their
  # symbols need (for arm64, as the machine's arm64 packages say).
  cp "$control" "$src/packaging/debian/changelog" "$deb/debian/"
  (cd "$deb" && for_arch "$arch" dpkg-shlibdeps -Tdebian/substvars \
    debian/ses-send/usr/bin/ses-send debian/ses-send/usr/bin/ses-send-check)
  (cd "$deb" && for_arch "$arch" dpkg-gencontrol -pses-send -Pdebian/ses-send \
    -Tdebian/substvars -fdebian/files)
  (cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
  deb_file=dist/ses-send_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb_file" >/dev/null
  dpkg-deb --info "$deb_file" | sed -n 's/^ \(Version\|Depends\|Installed-Size\):/  \1:/p'
  echo "== lintian"
  lintian --fail-on error --display-info --tag-display-limit 0 "$deb_file" ||
    fail "lintian reports errors in $deb_file"

  rpm_file=ses-send-${version}-1.${rpm_arch[$arch]}.rpm
  echo "== $rpm_file"
  # The Debian package's files, less its own changelog, and the licence where RPM systems keep
  # licences.
  rpm=$work/rpm-$arch
  mkdir -p "$rpm/stage/usr/share/licenses/ses-send"
  cp -a "$stage/usr" "$rpm/stage/"
  rm "$rpm/stage/usr/share/doc/ses-send/changelog.Debian.gz"
  cp "$src/LICENSE" "$rpm/stage/usr/share/licenses/ses-send/LICENSE"
  settle "$rpm/stage"
  chmod 0755 "$rpm/stage/usr/bin/ses-send" "$rpm/stage/usr/bin/ses-send-check"
  rpmbuild -bb --quiet --target "${rpm_arch[$arch]}" --define "_topdir $root/$rpm" \
    --define "ses_version $version" --define "ses_summary $rpm_summary" \
    --define "ses_description $root/$work/rpm-description" --define "ses_stage $root/$rpm/stage" \
    "$src/packaging/rpm/ses-send.rpmbuild" >/dev/null
  cp "$rpm/RPMS/${rpm_arch[$arch]}/$rpm_file" dist/
  echo "  Requires: $(rpm -qp --requires "dist/$rpm_file" | grep -v '^rpmlib(' | paste -sd ' ')"
done

echo "== ses-send-${version}-win64.zip"
name=ses-send-${version}-win64
zipdir=$work/zip/$name
mkdir -p "$zipdir/doc"
cp "$windows/ses-send.exe" "$windows/ses-send-check.exe" "$zipdir/"
# README.txt's title names the version: "ses-send <version> for 64-bit Windows", underlined.
readme=$src/packaging/windows/README.txt
[ "$(head -n 2 "$readme" | tr -d '\r' | tr '\n' '|')" = \
  "ses-send for 64-bit Windows|===========================|" ] ||
  fail "packaging/windows/README.txt must start with the title \"ses-send for 64-bit Windows\"" \
    "underlined with ="
title="ses-send $version for 64-bit Windows"
{ echo "$title" && echo "$title" | sed 's/./=/g' && tail -n +3 "$readme"; } >"$work/README.txt"
# Text files with Windows line ends, so that every editor shows them right: $1 into the archive
# as $2. The reference pages README.txt lists go into doc\.
windows_text() { sed 's/\r$//; s/$/\r/' "$1" >"$zipdir/$2"; }
windows_text "$work/README.txt" README.txt
windows_text "$src/LICENSE" LICENSE
windows_text "$src/NOTICE" NOTICE
for page in hosts replies configuration windows; do
  windows_text "$src/doc/$page.md" "doc/$page.md"
done
settle "$zipdir"
(cd "$work/zip" && find "$name" | sort | zip -q -X -9 "$root/dist/$name.zip" -@)

(cd dist && sha256sum -- *.deb *.rpm *.zip >SHA256SUMS && sha256sum -c --quiet SHA256SUMS)
echo "== dist/"
ls -l dist
