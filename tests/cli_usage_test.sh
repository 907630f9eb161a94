#!/usr/bin/env bash
# Without a known subcommand the program prints its usage and fails.
set -uo pipefail
bin=$1
want=$'[INFO] sorvane <program> args...\n\tAvailable programs: test psnr psnr_video ssim_video encode decode interleave gray rtp_send rtp_recv'
for args in "" "tes" "TEST" "nosuch"; do
  err=$("$bin" $args 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne 1 ]; then echo "'$args': exit $status, want 1"; exit 1; fi
  if [ "$err" != "$want" ]; then echo "'$args': stderr was:"; echo "$err"; exit 1; fi
done
echo "usage ok"
