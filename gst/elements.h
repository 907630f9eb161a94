// The plugin's element types, registered by the plugin's entry point.
#ifndef SORVANE_GST_ELEMENTS_H
#define SORVANE_GST_ELEMENTS_H

#include <gst/gst.h>

G_BEGIN_DECLS

GType gst_sorvane_enc_get_type(void);
GType gst_sorvane_dec_get_type(void);
GType gst_sorvane_mux_get_type(void);
GType gst_sorvane_demux_get_type(void);

G_END_DECLS

#endif
