#!/usr/bin/env bash
# Without a known subcommand the program prints its usage and fails; --version and -V print
# the program's and the library's version and the kernel set, on standard output, and nothing
# else; --help and -h print the usage and every subcommand on standard output.
set -uo pipefail
bin=$1
version=$2
fail() { echo "$*"; exit 1; }
dir=$(mktemp -d) || fail "no temporary directory"
trap 'rm -rf "$dir"' EXIT

want=$'[INFO] sorvane <program> args...\n\tAvailable programs: test psnr psnr_video ssim_video encode decode interleave gray rtp_send rtp_recv\nsorvane -V|--version'
for args in "" "tes" "TEST" "nosuch" "--versio" "--Version" "-v" "version"; do
  err=$("$bin" $args 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 1 ] || fail "'$args': exit $status, want 1"
  [ "$err" = "$want" ] || fail "'$args': stderr was:"$'\n'"$err"
done

# SSE2 is part of the x86-64 baseline, so asking for it always gets it there.
cases=("none portable")
[ "$(uname -m)" = x86_64 ] && cases+=("sse2 SSE2")
for c in "${cases[@]}"; do
  simd=${c% *} kernels=${c#* }
  for opt in --version -V; do
    out=$(SORVANE_SIMD=$simd "$bin" "$opt" 2>"$dir/err")
    status=$?
    [ "$status" -eq 0 ] || fail "$opt with SORVANE_SIMD=$simd: exit $status, want 0"
    [ -s "$dir/err" ] && fail "$opt with SORVANE_SIMD=$simd: stderr was:"$'\n'"$(cat "$dir/err")"
    expected=$'sorvane '"$version"$'\nlibrary '"$version"$'\nkernels '"$kernels"
    [ "$out" = "$expected" ] || fail "$opt with SORVANE_SIMD=$simd: stdout was:"$'\n'"$out"
  done
done

# Every subcommand, deinterleave too, is listed and has its own help.
programs="test psnr psnr_video ssim_video encode decode interleave deinterleave gray rtp_send rtp_recv"
for opt in --help -h; do
  out=$("$bin" "$opt" 2>"$dir/err")
  status=$?
  [ "$status" -eq 0 ] || fail "$opt: exit $status, want 0"
  [ -s "$dir/err" ] && fail "$opt: stderr was:"$'\n'"$(cat "$dir/err")"
  [ "${out:0:${#want}-7}" = "${want:7}" ] || fail "$opt: stdout does not start with the usage:"$'\n'"$out"
  for p in $programs; do
    grep -q "^  $p  *[a-z]" <<<"$out" || fail "$opt does not list $p:"$'\n'"$out"
    "$bin" "$p" -h >/dev/null 2>"$dir/err" || fail "$p -h: exit $?"
    grep -q "^\[INFO\] \(sorvane \)\?\($p\|\[\)" "$dir/err" || fail "$p -h:"$'\n'"$(cat "$dir/err")"
  done
  [ "$(grep -c '^  [a-z]' <<<"$out")" -eq 11 ] || fail "$opt: not eleven programs:"$'\n'"$out"
done
# Help that cannot be written is a failure, reported.
err=$("$bin" --help 2>&1 >/dev/full)
[ $? -eq 1 ] || fail "--help to a full disk: exit 0"
grep -q 'Failed to write!' <<<"$err" || fail "--help to a full disk: stderr was:"$'\n'"$err"

# A version that cannot be written is a failure, reported.
err=$("$bin" --version 2>&1 >/dev/full)
status=$?
[ "$status" -eq 1 ] || fail "--version to a full disk: exit $status, want 1"
grep -q 'Failed to write!' <<<"$err" || fail "--version to a full disk: stderr was:"$'\n'"$err"
# Libraries are never looked for in the working directory: files there with the names of the
# program's libraries do not stop it (nor would a library planted there be run).
for lib in libsorvane-0.so.0 libstdc++.so.6 libm.so.6 libgcc_s.so.1 libc.so.6; do
  echo "not a library" >"$dir/$lib"
done
out=$(cd "$dir" && "$bin" --version 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "--version from a directory of fake libraries: exit $status:"$'\n'"$out"
echo "usage and version ok"
