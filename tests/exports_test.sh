#!/usr/bin/env bash
# The shared library exports every kernel and entry point under the sorvane_
# prefix and nothing else.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')

stray=$(grep -v '^sorvane_' <<<"$symbols" || true)
if [ -n "$stray" ]; then
  echo "exported names without the sorvane_ prefix:"; echo "$stray"; exit 1
fi

expected=(
  prefilter_line2 postfilter_line2 prefilter_line4 postfilter_line4 prefilter_line8
  postfilter_line8 rct_forward_argb8_yuv8_line rct_forward_a2bgr10_yuv10_line
  rct_inverse_yuv8_argb8_line rct_inverse_yuv10_a2bgr10_line rct_forward_gbrp8_line
  rct_inverse_gbrp8_line rct_forward_gbrp10_line rct_inverse_gbrp10_line bt_yuv8_forward_line
  bt_yuv8_inverse_line bt_yuv10_forward_line bt_yuv10_inverse_line bt_yuv12_forward_line
  bt_yuv12_inverse_line haar_line_forward haar_line_inverse legall_line_forward
  legall_line_inverse legall_vert_line_forward_top legall_vert_line_forward
  legall_vert_line_forward_bottom legall_vert_line_inverse_top legall_vert_line_inverse
  legall_vert_line_inverse_bottom quantize_line dequantize_line range_min_max_line_8
  range_min_max_line_4
)
for b in $(seq 1 16); do
  expected+=(pack_line16_$b pack_line8_$b pack_line4_$b unpack_line8_$b unpack_line4_$b)
done
names=()
for k in "${expected[@]}"; do names+=("sorvane_${k}_c"); done
names+=(sorvane_simd sorvane_simd_init_c sorvane_simd_init_x86 sorvane_simd_name sorvane_init
        sorvane_version sorvane_version_number sorvane_malloc
        sorvane_calloc sorvane_free sorvane_log_printf sorvane_log_vprintf
        sorvane_log_set_log_level sorvane_log_set_callback sorvane_checksum
        sorvane_timer_get_nsec sorvane_timer_get_tick sorvane_timer_sleep_until
        sorvane_timer_register sorvane_timer_log sorvane_unpack_lut
        sorvane_common_allocate_buffers sorvane_common_free_buffers
        sorvane_common_set_component_levels sorvane_encoder_new sorvane_encoder_free
        sorvane_encoder_process sorvane_decoder_new sorvane_decoder_free sorvane_decoder_process
        sorvane_decoder_process_bounded sorvane_decoder_get_precinct_samples
        sorvane_rate_allocator_new sorvane_rate_allocator_free sorvane_rate_allocator_study_lines
        sorvane_rate_allocator_quant_factor sorvane_rate_allocator_bits
        sorvane_rate_allocator_precincts sorvane_format_parse sorvane_format_to_subsample
        sorvane_format_to_bpp sorvane_format_to_transform sorvane_format_to_components
        sorvane_format_to_bits sorvane_format_to_vertical_subsample sorvane_format_to_coded
        sorvane_format_header_size sorvane_read16_be sorvane_read32_be sorvane_read64_be
        sorvane_write16_be sorvane_write32_be sorvane_rct_forward_argb8888
        sorvane_rct_forward_a2bgr10_yuv10 sorvane_rct_forward_gbrp8 sorvane_rct_forward_gbrp10
        sorvane_rct_inverse_argb8888 sorvane_rct_inverse_yuv10_a2bgr10 sorvane_rct_inverse_gbrp8
        sorvane_rct_inverse_gbrp10 sorvane_bt_yuv8_forward_dc_shift
        sorvane_bt_yuv10_forward_dc_shift sorvane_bt_yuv12_forward_dc_shift
        sorvane_bt_yuv8_inverse_dc_shift sorvane_bt_yuv10_inverse_dc_shift
        sorvane_bt_yuv12_inverse_dc_shift sorvane_format_encoder_new sorvane_format_encoder_free
        sorvane_format_encoder_process_frame_async sorvane_format_encoder_process_frame_wait
        sorvane_format_encoder_process_frame sorvane_format_encoder_header_size
        sorvane_format_decoder_parse_header sorvane_format_decoder_parse_header_info
        sorvane_format_decoder_new sorvane_format_decoder_free
        sorvane_format_decoder_process_frame_async sorvane_format_decoder_process_frame_wait
        sorvane_format_decoder_process_frame sorvane_format_decoder_damaged_slices
        sorvane_container_reader_new sorvane_container_reader_free
        sorvane_container_reader_reset sorvane_container_reader_next
        sorvane_container_frame_length sorvane_container_describe
        sorvane_format_encoder_options_default sorvane_format_decoder_options_default
        sorvane_unpack_yuy2_row sorvane_unpack_uyvy_row sorvane_unpack_v210_row
        sorvane_unpack_nv12_chroma_row sorvane_unpack_p010_chroma_row sorvane_unpack_p010_luma_row
        sorvane_unpack_rgba_row sorvane_pack_yuy2_row sorvane_pack_uyvy_row sorvane_pack_v210_row
        sorvane_pack_nv12_chroma_row sorvane_pack_p010_chroma_row sorvane_pack_p010_luma_row
        sorvane_pack_rgba_row)
names+=(sorvane_yuv_image_psnr sorvane_rgb_image_psnr sorvane_rgb_image_compute_error_image
        sorvane_image_component_mse_8 sorvane_image_component_mse_16
        sorvane_image_component_ssim_8 sorvane_image_component_ssim_16
        sorvane_kpng_load_image_argb sorvane_kpng_load_image_argb16
        sorvane_kpng_load_image_a2bgr10 sorvane_kpng_save_image_argb
        sorvane_kpng_save_image_argb16 sorvane_kpng_save_image_a2bgr10
        sorvane_kpng_save_image_bgr24 sorvane_kpng_set_malloc sorvane_kpng_set_calloc
        sorvane_kpng_set_free sorvane_tiff_load_image_a2bgr10)

# x86-64 builds export every vector variant under the portable name's stem.
if grep -qx sorvane_x86_emms <<<"$symbols"; then
  sse2_only=(prefilter_line8 postfilter_line8 rct_forward_gbrp8_line rct_inverse_gbrp8_line
             rct_forward_gbrp10_line rct_inverse_gbrp10_line)
  for k in "${expected[@]}"; do
    names+=("sorvane_${k}_sse2")
    [[ " ${sse2_only[*]} " == *" $k "* ]] || names+=("sorvane_${k}_mmx2")
  done
  names+=(sorvane_x86_emms sorvane_x86_cpuid sorvane_legall_line_forward_ssse3
          sorvane_legall_line_inverse_ssse3 sorvane_legall_line_forward_sse4
          sorvane_range_min_max_line_8_sse4)
  avx2=(prefilter_line2 postfilter_line2 prefilter_line4 postfilter_line4 prefilter_line8
        postfilter_line8 rct_forward_a2bgr10_yuv10_line rct_inverse_yuv10_a2bgr10_line
        rct_forward_gbrp10_line rct_inverse_gbrp10_line bt_yuv10_forward_line
        bt_yuv10_inverse_line bt_yuv12_forward_line bt_yuv12_inverse_line haar_line_forward
        haar_line_inverse legall_line_forward legall_line_inverse legall_vert_line_forward_top
        legall_vert_line_forward legall_vert_line_forward_bottom legall_vert_line_inverse_top
        legall_vert_line_inverse legall_vert_line_inverse_bottom quantize_line dequantize_line)
  for k in "${avx2[@]}"; do names+=("sorvane_${k}_avx2"); done
  for b in $(seq 1 16); do
    names+=("sorvane_pack_line16_${b}_avx2")
    [ "$b" -lt 5 ] || names+=("sorvane_unpack_line8_${b}_avx2")
  done
  avx512=(bt_yuv10_forward_line bt_yuv10_inverse_line bt_yuv12_forward_line
          bt_yuv12_inverse_line legall_line_forward legall_line_inverse
          legall_vert_line_forward_top legall_vert_line_forward legall_vert_line_forward_bottom
          legall_vert_line_inverse_top legall_vert_line_inverse legall_vert_line_inverse_bottom
          quantize_line dequantize_line)
  for k in "${avx512[@]}"; do names+=("sorvane_${k}_avx512"); done
  for b in $(seq 1 16); do
    names+=("sorvane_pack_line16_${b}_avx512" "sorvane_unpack_line8_${b}_avx512")
  done
fi

missing=0
for n in "${names[@]}"; do
  if ! grep -qx "$n" <<<"$symbols"; then echo "not exported: $n"; missing=1; fi
done
[ "$missing" -eq 0 ] || exit 1
echo "${#names[@]} names checked, $(wc -l <<<"$symbols") exported"
