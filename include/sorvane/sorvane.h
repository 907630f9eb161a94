#ifndef SORVANE_SORVANE_H
#define SORVANE_SORVANE_H

#include "sorvane/checksum.h"
#include "sorvane/convert.h"
#include "sorvane/haar.h"
#include "sorvane/image.h"
#include "sorvane/kpng.h"
#include "sorvane/legall.h"
#include "sorvane/log.h"
#include "sorvane/memory.h"
#include "sorvane/pack.h"
#include "sorvane/prepostfilter.h"
#include "sorvane/quantizer.h"
#include "sorvane/range.h"
#include "sorvane/rate_allocator.h"
#include "sorvane/simd.h"
#include "sorvane/sorvane_common.h"
#include "sorvane/sorvane_decoder.h"
#include "sorvane/sorvane_encoder.h"
#include "sorvane/sorvane_format_common.h"
#include "sorvane/sorvane_format_decoder.h"
#include "sorvane/sorvane_format_encoder.h"
#include "sorvane/tiff.h"
#include "sorvane/timer.h"
#include "sorvane/version.h"
#include "sorvane/x86.h"

#endif
