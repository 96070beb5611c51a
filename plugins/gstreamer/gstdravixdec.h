/* SPDX-License-Identifier: MIT */
/* dravixdec: the element that decodes an ACM stream (audio/x-acm) to 16-bit
   interleaved samples through the Dravix library. */
#ifndef GST_DRAVIX_DEC_H
#define GST_DRAVIX_DEC_H

#include <gst/audio/audio.h>
#include <gst/base/gstadapter.h>
#include <gst/gst.h>

#include "dravix/dravix.h"

G_BEGIN_DECLS

#define GST_TYPE_DRAVIX_DEC (gst_dravix_dec_get_type())
G_DECLARE_FINAL_TYPE(GstDravixDec, gst_dravix_dec, GST, DRAVIX_DEC, GstElement)

#define GST_TYPE_DRAVIX_VARIANT (gst_dravix_variant_get_type())
GType gst_dravix_variant_get_type(void);

GST_ELEMENT_REGISTER_DECLARE(dravixdec);

G_END_DECLS

#endif
