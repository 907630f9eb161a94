#!/usr/bin/env bash
# The plugin as users meet it: found through GST_PLUGIN_PATH by GStreamer's own tools with its
# licence and origin, a file written with gst-launch-1.0 that the program decodes, the type
# finder naming it, and the example launch lines of the elements' documentation.
set -euo pipefail
# The third argument names the only plugins GStreamer may load, so that other plugins installed
# cannot change what the tools find; the fourth is the project's home page.
plugin_dir=$1 sorvane=$2 plugins=$3 homepage=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GST_PLUGIN_PATH=$plugin_dir GST_REGISTRY=$work/registry.bin \
  GST_PLUGIN_LOADING_WHITELIST=$plugins

fail() { echo "$*"; exit 1; }

# The registry is new, so the plugin is loaded here, and GStreamer's loader says whether it
# knows the licence.
inspect=$(GST_DEBUG=GST_PLUGIN_LOADING:2 GST_DEBUG_NO_COLOR=1 gst-inspect-1.0 sorvane \
  2>"$work/inspect.err")
for feature in sorvaneenc sorvanedec sorvanemux sorvanedemux video/x-soq; do
  grep -q "^  $feature: " <<<"$inspect" || fail "gst-inspect-1.0 sorvane lists no $feature"
done
licence=$(awk '$1 == "License" { print $2; exit }' <<<"$inspect")
[ "$licence" = BSD ] || fail "the plugin's licence is '$licence', not BSD"
! grep -q "unknown license" "$work/inspect.err" || fail "GStreamer does not know the licence"
origin=$(awk '$1 == "Origin" && $2 == "URL" { print $3; exit }' <<<"$inspect")
[ "$origin" = "$homepage" ] || fail "the plugin's origin is '$origin', not $homepage"
properties=$(gst-inspect-1.0 sorvaneenc)
for p in bitrate rate slice-height precinct decompositions filter threads tune; do
  grep -q "^  $p " <<<"$properties" || fail "sorvaneenc has no property $p"
done

gst-launch-1.0 -q videotestsrc num-buffers=3 \
  ! video/x-raw,format=Y42B,width=256,height=32,framerate=25/1 \
  ! sorvaneenc ! sorvanemux ! filesink location="$work/x.soq" 2>/dev/null
"$sorvane" decode -q -i "$work/x.soq" -o "$work/x.yuv" 2>/dev/null
[ "$(stat -c %s "$work/x.yuv")" -eq $((3 * 256 * 32 * 2)) ] || fail "sorvane decode: wrong size"
[ "$(gst-typefind-1.0 "$work/x.soq")" = "$work/x.soq - video/x-soq" ] ||
  fail "the type finder does not name the container"
gst-launch-1.0 -q playbin uri="file://$work/x.soq" video-sink=fakesink audio-sink=fakesink \
  2>/dev/null || fail "playbin does not play the container"

# Every example launch line in the elements' documentation runs and ends, the writers' first,
# so that the readers' examples find the files those write.
source_dir=$(cd "$(dirname "$0")/.." && pwd)
examples=0
for element in sorvaneenc sorvanemux sorvanedec sorvanedemux; do
  # Each example is a block of shell lines between "|[" and "]|" in the doc comment.
  while IFS= read -r -d '' example; do
    examples=$((examples + 1))
    (cd "$work" && bash -c "$example") >"$work/example.out" 2>&1 ||
      fail "the example of $element does not run: $example$(printf '\n')$(cat "$work/example.out")"
  done < <(awk '/^ \* \|\[$/ { on = 1; next }
                /^ \* \]\|/ { if (on) printf "%c", 0; on = 0 }
                on { sub(/^ \* ?/, ""); print }' "$source_dir/gst/$element.cpp")
done
[ "$examples" -gt 0 ] || fail "the elements' documentation has no example launch line"
