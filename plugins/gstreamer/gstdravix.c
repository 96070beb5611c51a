/* SPDX-License-Identifier: MIT */
/* The dravix plugin: the audio/x-acm typefinder and the dravixdec element. */
#include <gst/gst.h>
#include <string.h>

#include "gstdravixdec.h"

#ifndef DRAVIX_GST_VERSION
#define DRAVIX_GST_VERSION "0.0"
#endif
/* The plugin's name, which GST_PLUGIN_DEFINE takes from here. */
#define PACKAGE "dravix"

/* The ACM header's first four bytes: the magic 0x032897 (little-endian) and
   version 1. */
static const guint8 acm_magic[4] = {0x97, 0x28, 0x03, 0x01};
#define ACM_HEADER_SIZE 14

/* An ACM stream at offset 0, or behind an SFAD prefix ("SFAD", a 32-bit
   big-endian length L, L bytes; the stream at 8 + L): the magic and a header
   the library takes (rows wherever samples are declared, a sample count
   below 2^30) that declares a rate and 1 to 63 channels (what the decoder gives). A header it would refuse
   is not named, so that decodebin says it does not know the stream rather
   than that a plugin is missing. */
static void acm_type_find(GstTypeFind* find, gpointer user) {
    GstCaps* caps = user;
    guint64 offset = 0;
    const guint8* data = gst_type_find_peek(find, 0, 8);
    if (data != NULL && memcmp(data, "SFAD", 4) == 0) offset = 8u + GST_READ_UINT32_BE(data + 4);
    data = gst_type_find_peek(find, (gint64)offset, ACM_HEADER_SIZE);
    if (data == NULL || memcmp(data, acm_magic, sizeof acm_magic) != 0) return;
    const guint32 samples = GST_READ_UINT32_LE(data + 4);
    const guint channels = GST_READ_UINT16_LE(data + 8);
    const guint rate = GST_READ_UINT16_LE(data + 10);
    const guint rows = GST_READ_UINT16_LE(data + 12) >> 4;
    if ((rows == 0 && samples > 0) || samples >= (1u << 30) || channels == 0 || channels > 63 || rate == 0) return;
    gst_type_find_suggest(find, GST_TYPE_FIND_MAXIMUM, caps);
}

static gboolean plugin_init(GstPlugin* plugin) {
    GstCaps* caps = gst_caps_new_empty_simple("audio/x-acm");
    /* The caps live as long as the type finder. */
    const gboolean found = gst_type_find_register(plugin, "audio/x-acm", GST_RANK_PRIMARY, acm_type_find, "acm", caps,
                                                  caps, (GDestroyNotify)gst_caps_unref);
    return found && GST_ELEMENT_REGISTER(dravixdec, plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, dravix,
                  "ACM audio: a typefinder and a decoder with exact seeking, through the Dravix library", plugin_init,
                  DRAVIX_GST_VERSION, "MIT/X11", "Dravix", "Dravix")
