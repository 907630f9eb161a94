// The plugin's entry point: the encoder and the decoder.
#include "elements.h"

namespace
{

gboolean plugin_init(GstPlugin *plugin)
{
    return gst_element_register(plugin, "sorvaneenc", GST_RANK_PRIMARY,
                                gst_sorvane_enc_get_type()) &&
           gst_element_register(plugin, "sorvanedec", GST_RANK_PRIMARY, gst_sorvane_dec_get_type());
}

} // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, sorvane,
                  "Low-latency line-based wavelet video codec: encoder and decoder", plugin_init,
                  SORVANE_GST_VERSION, "unknown", "sorvane", "sorvane")
