// The plugin's entry point: the four elements and the container's type finder.
#include <cstring>

#include "elements.h"
#include "layouts.h"
#include "soq.h"

namespace
{

// A peek gives null when the stream is too short, so a file of fewer than 4 bytes is passed over
// without a suggestion.
void find_soq(GstTypeFind *tf, gpointer)
{
    using namespace sorvane_gst;
    const guint8 *head = gst_type_find_peek(tf, 0, soq_magic_size);
    if (!head || std::memcmp(head, soq_magic, soq_magic_size) != 0)
        return;
    // The magic and a first record that holds a frame leave no doubt.
    const guint8 *first =
        gst_type_find_peek(tf, soq_magic_size + soq_length_size, frame_magic_size);
    // The first frame starts at byte 8, after the magic and its length. A file of the magic alone
    // fails this peek and is suggested as likely rather than certain.
    const bool frame = first && std::memcmp(first, frame_magic, frame_magic_size) == 0;
    GstCaps *caps = gst_caps_from_string(SORVANE_GST_SOQ_CAPS);
    gst_type_find_suggest(tf, frame ? GST_TYPE_FIND_MAXIMUM : GST_TYPE_FIND_LIKELY, caps);
    gst_caps_unref(caps);
}

gboolean plugin_init(GstPlugin *plugin)
{
    GstCaps *soq = gst_caps_from_string(SORVANE_GST_SOQ_CAPS);
    // The chain stops at the first registration that fails, and the false result makes the plugin
    // fail to load.
    const gboolean ok =
        gst_element_register(plugin, "sorvaneenc", GST_RANK_PRIMARY, gst_sorvane_enc_get_type()) &&
        gst_element_register(plugin, "sorvanedec", GST_RANK_PRIMARY, gst_sorvane_dec_get_type()) &&
        gst_element_register(plugin, "sorvanemux", GST_RANK_PRIMARY, gst_sorvane_mux_get_type()) &&
        gst_element_register(plugin, "sorvanedemux", GST_RANK_PRIMARY,
                             gst_sorvane_demux_get_type()) &&
        gst_type_find_register(plugin, "video/x-soq", GST_RANK_PRIMARY, find_soq, "soq", soq,
                               nullptr, nullptr);
    gst_caps_unref(soq);
    return ok;
}

} // namespace

// GStreamer knows licences by a few names of its own and takes a plugin of any other for one
// of unknown licence; "BSD" is its name for the BSD licences, the project's two-clause one
// (LICENSE) among them.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, sorvane,
                  "Low-latency line-based wavelet video codec: encoder, decoder and the SOQ "
                  "container",
                  plugin_init, SORVANE_GST_VERSION, "BSD", "sorvane", SORVANE_GST_ORIGIN)
