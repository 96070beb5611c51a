/* SPDX-License-Identifier: MIT */
/* dravixdec: takes audio/x-acm and gives audio/x-raw (S16LE, interleaved)
   at the header's rate and channels.

   Pull mode (a file): the stream's bytes are pulled once into memory, while
   the sink pad is activated (a stream that is none fails the state change),
   and decoded there by the library, which seeks exactly to any sample; TIME and
   DEFAULT (sample) seeks, flushing or not, segment seeks and the duration
   and position queries are answered from that. Push mode (a pipe, a network
   source): the library reads the bytes as they come in, from a task of the
   element's own that waits for the chain function; it plays from the start
   and forward only.

   The source pad is a sometimes pad, added once the header is read with its
   caps set, and followed by no-more-pads: an autoplugger links it before
   the first buffer comes (with an always pad, decodebin would look at the
   caps from its own thread while the first buffers are already pushed).

   Locking: the stream state (decoder, segment, frames) belongs to the
   streaming thread; a seek takes the sink pad's stream lock (pull mode)
   before it changes it. The queries read the frame counters under the
   object lock. In push mode `lock` guards the adapter and the flags that
   the chain function and the task share, with `cond` signalled on every
   change. */
#include "gstdravixdec.h"

#include <gst/tag/tag.h>
#include <string.h>

GST_DEBUG_CATEGORY_STATIC(gst_dravix_dec_debug);
#define GST_CAT_DEFAULT gst_dravix_dec_debug

/* Frames per output buffer: about 93 ms at 22050 Hz. */
#define FRAMES_PER_BUFFER 2048
/* Bytes pulled per request while a file is read into memory. */
#define PULL_CHUNK (1u << 20)
/* The most channels the element gives: GStreamer's channel mixer, which
   audioconvert (and so playbin) builds for any stream, takes fewer than 64
   and crashes on more. */
#define MAX_CHANNELS 63
/* Push mode: the chain function waits while more than this is queued. */
#define PUSH_QUEUE_LIMIT (256u * 1024u)

enum { PROP_0, PROP_VARIANT };

struct _GstDravixDec {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad; /* NULL until the header is read */

    dravix_variant variant; /* the property; taken at the next opening */

    /* The stream. */
    dravix_decoder* decoder;
    gboolean opened;  /* the header is read (object lock for queries) */
    gboolean started; /* the source pad and the stream's first events are out */
    dravix_variant open_variant;
    gboolean pull_mode;
    GBytes* bytes; /* pull mode: the whole stream, which the decoder reads */
    GstAudioInfo info;
    guint64 total_frames;
    guint64 frame;      /* the next frame read (object lock for queries) */
    guint64 stop_frame; /* the segment's end, in frames */
    gboolean seek_pending;
    GstSegment segment;
    guint32 seqnum;
    gboolean need_segment;
    gboolean discont;
    gboolean damage_posted;
    GstEvent* early_seek; /* a seek that came before the header was read */

    /* Push mode. */
    GMutex lock;
    GCond cond;
    GstTask* push_task;
    GRecMutex push_task_lock;
    GstAdapter* adapter;
    gboolean eos;
    gboolean flushing;
    gboolean task_started;
    GstFlowReturn src_result;
};

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-acm"));

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_SOMETIMES,
                            GST_STATIC_CAPS("audio/x-raw, format = (string) S16LE, layout = (string) interleaved, "
                                            "rate = (int) [ 1, 65535 ], channels = (int) [ 1, 63 ]"));

GType gst_dravix_variant_get_type(void) {
    static GType type = 0;
    static const GEnumValue values[] = {
        {DRAVIX_VARIANT_STANDARD, "Standard ACM stream: column code 31 is a bad code that stops its block", "standard"},
        {DRAVIX_VARIANT_LEVCORP, "Levcorp localization: code 31 starts a raw block of 16-bit values", "levcorp"},
        {DRAVIX_VARIANT_RUS, "RUS localization: code 31 starts a raw block of 8-bit values", "rus"},
        {0, NULL, NULL},
    };
    if (g_once_init_enter(&type)) {
        GType made = g_enum_register_static("GstDravixVariant", values);
        g_once_init_leave(&type, made);
    }
    return type;
}

#define gst_dravix_dec_parent_class parent_class
G_DEFINE_TYPE(GstDravixDec, gst_dravix_dec, GST_TYPE_ELEMENT);
GST_ELEMENT_REGISTER_DEFINE(dravixdec, "dravixdec", GST_RANK_PRIMARY, GST_TYPE_DRAVIX_DEC);

static guint64 frames_to_time(const GstDravixDec* self, guint64 frames) {
    return gst_util_uint64_scale_int(frames, GST_SECOND, GST_AUDIO_INFO_RATE(&self->info));
}

/* The frame whose span holds time t. */
static guint64 time_to_frame(const GstDravixDec* self, guint64 t) {
    return gst_util_uint64_scale_int(t, GST_AUDIO_INFO_RATE(&self->info), GST_SECOND);
}

/* The first frame that starts at or after time t. */
static guint64 time_to_frame_ceil(const GstDravixDec* self, guint64 t) {
    return gst_util_uint64_scale_int_ceil(t, GST_AUDIO_INFO_RATE(&self->info), GST_SECOND);
}

/* Puts the handle back to "nothing opened" (the streaming thread, or with
   the pads inactive). */
static void reset_stream(GstDravixDec* self) {
    if (self->decoder != NULL) dravix_close(self->decoder);
    g_clear_pointer(&self->bytes, g_bytes_unref);
    gst_event_replace(&self->early_seek, NULL);
    GST_OBJECT_LOCK(self);
    self->opened = FALSE;
    self->started = FALSE;
    self->total_frames = 0;
    self->frame = 0;
    GST_OBJECT_UNLOCK(self);
    self->stop_frame = 0;
    self->seek_pending = FALSE;
    self->need_segment = TRUE;
    self->discont = TRUE;
    self->damage_posted = FALSE;
    self->seqnum = gst_util_seqnum_next();
    gst_segment_init(&self->segment, GST_FORMAT_TIME);
    gst_audio_info_init(&self->info);
}

static void reset_push(GstDravixDec* self) {
    g_mutex_lock(&self->lock);
    gst_adapter_clear(self->adapter);
    self->eos = FALSE;
    self->flushing = FALSE;
    self->task_started = FALSE;
    self->src_result = GST_FLOW_OK;
    g_mutex_unlock(&self->lock);
}

static dravix_variant current_variant(GstDravixDec* self) {
    GST_OBJECT_LOCK(self);
    const dravix_variant variant = self->variant;
    GST_OBJECT_UNLOCK(self);
    return variant;
}

static const char* codec_name(dravix_variant variant) {
    switch (variant) {
        case DRAVIX_VARIANT_LEVCORP:
            return "ACM (Levcorp variant)";
        case DRAVIX_VARIANT_RUS:
            return "ACM (RUS variant)";
        default:
            return "ACM";
    }
}

static gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event);
static gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query);
static gboolean src_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active);

static void add_src_pad(GstDravixDec* self) {
    GstPad* pad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_use_fixed_caps(pad);
    gst_pad_set_activatemode_function(pad, src_activate_mode);
    gst_pad_set_event_function(pad, src_event);
    gst_pad_set_query_function(pad, src_query);
    gst_pad_set_active(pad, TRUE);
    self->srcpad = pad;
}

/* After a successful open: the stream's format. Posts an error and returns
   FALSE for a header without channels or rate. */
static gboolean take_header(GstDravixDec* self, dravix_variant variant) {
    dravix_info header;
    if (dravix_get_info(self->decoder, &header) != DRAVIX_OK) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", dravix_message(self->decoder)), (NULL));
        return FALSE;
    }
    if (header.channels < 1 || header.rate < 1) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                          ("The ACM header declares %d channels at %d Hz", header.channels, header.rate), (NULL));
        return FALSE;
    }
    if (header.channels > MAX_CHANNELS) {
        GST_ELEMENT_ERROR(
            self, STREAM, FORMAT,
            ("The ACM header declares %d channels: GStreamer takes at most %d", header.channels, MAX_CHANNELS), (NULL));
        return FALSE;
    }
    gst_audio_info_set_format(&self->info, GST_AUDIO_FORMAT_S16LE, header.rate, header.channels, NULL);
    if (header.channels > 2) {
        /* No channel layout is stored: the channels are unpositioned. */
        self->info.flags |= GST_AUDIO_FLAG_UNPOSITIONED;
        for (gint i = 0; i < header.channels; ++i) self->info.position[i] = GST_AUDIO_CHANNEL_POSITION_NONE;
    }
    GST_OBJECT_LOCK(self);
    self->total_frames = header.sample_count / (guint32)header.channels;
    self->frame = 0;
    self->opened = TRUE;
    GST_OBJECT_UNLOCK(self);
    self->stop_frame = self->total_frames;
    gst_segment_init(&self->segment, GST_FORMAT_TIME);
    self->segment.duration = frames_to_time(self, self->total_frames);
    self->need_segment = TRUE;
    self->discont = TRUE;
    GST_INFO_OBJECT(self, "%d channels at %d Hz, %" G_GUINT64_FORMAT " frames, levels %d, rows %d%s", header.channels,
                    header.rate, self->total_frames, header.levels, header.rows,
                    header.sfad_prefix ? ", behind an SFAD prefix" : "");
    self->open_variant = variant;
    return TRUE;
}

/* The source pad (added the first time) and the events that start the
   output: stream start, caps, tags; the segment goes with the first
   buffer. Posts an error and returns FALSE for a format that raw audio
   cannot carry. */
static gboolean start_output(GstDravixDec* self) {
    GstCaps* caps = gst_audio_info_to_caps(&self->info);
    if (caps == NULL) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                          ("Raw audio cannot carry %d channels", GST_AUDIO_INFO_CHANNELS(&self->info)), (NULL));
        return FALSE;
    }
    const gboolean new_pad = self->srcpad == NULL;
    if (new_pad) add_src_pad(self);
    gchar* stream_id = gst_pad_create_stream_id(self->srcpad, GST_ELEMENT_CAST(self), NULL);
    GstEvent* event = gst_event_new_stream_start(stream_id);
    g_free(stream_id);
    gst_event_set_group_id(event, gst_util_group_id_next());
    gst_pad_push_event(self->srcpad, event);
    gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    if (new_pad) {
        gst_element_add_pad(GST_ELEMENT_CAST(self), self->srcpad);
        gst_element_no_more_pads(GST_ELEMENT_CAST(self));
    }

    GstTagList* tags =
        gst_tag_list_new(GST_TAG_CONTAINER_FORMAT, "ACM", GST_TAG_AUDIO_CODEC, codec_name(self->open_variant),
                         GST_TAG_DURATION, frames_to_time(self, self->total_frames), NULL);
    if (self->bytes != NULL && self->total_frames > 0) {
        const guint64 bits = (guint64)g_bytes_get_size(self->bytes) * 8u;
        const guint64 bitrate =
            gst_util_uint64_scale(bits, (guint64)GST_AUDIO_INFO_RATE(&self->info), self->total_frames);
        if (bitrate > 0 && bitrate <= G_MAXUINT) {
            gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_BITRATE, (guint)bitrate, NULL);
        }
    }
    gst_pad_push_event(self->srcpad, gst_event_new_tag(tags));
    self->started = TRUE;
    return TRUE;
}

/* An ACM header's first bytes: the magic 0x032897 (little-endian) and
   version 1, at the start or behind an SFAD prefix. */
static const guint8 acm_magic[4] = {0x97, 0x28, 0x03, 0x01};

/* Whether the bytes read so far show that no ACM stream starts where the
   header must be: the rest of the file then need not be read. */
static gboolean surely_not_acm(const GByteArray* head) {
    guint64 at = 0;
    if (head->len >= 8 && memcmp(head->data, "SFAD", 4) == 0) at = 8u + GST_READ_UINT32_BE(head->data + 4);
    if (head->len < 4 || at + sizeof acm_magic > head->len) return FALSE;
    return memcmp(head->data + at, acm_magic, sizeof acm_magic) != 0;
}

/* Pull mode: the whole stream into memory, then the decoder on it. The
   bytes read are those the file holds, whatever its header declares; a
   file that shows in its first megabyte that it is none is not read on,
   and one larger than memory can index is refused. */
static GstFlowReturn open_pull(GstDravixDec* self) {
    gint64 size = -1;
    if (!gst_pad_peer_query_duration(self->sinkpad, GST_FORMAT_BYTES, &size)) size = -1;
    if (size > (gint64)G_MAXUINT) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED,
                          ("The file holds %" G_GINT64_FORMAT " bytes: more than an ACM stream can", size), (NULL));
        return GST_FLOW_ERROR;
    }
    GByteArray* all = g_byte_array_sized_new(size > 0 ? (guint)MIN(size, (gint64)PULL_CHUNK) : PULL_CHUNK);
    guint64 offset = 0;
    for (;;) {
        GstBuffer* buffer = NULL;
        const GstFlowReturn ret = gst_pad_pull_range(self->sinkpad, offset, PULL_CHUNK, &buffer);
        if (ret == GST_FLOW_EOS) break;
        if (ret != GST_FLOW_OK) {
            g_byte_array_unref(all);
            return ret;
        }
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        const gsize got = map.size;
        if (got > G_MAXUINT - all->len) {
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
            g_byte_array_unref(all);
            GST_ELEMENT_ERROR(self, STREAM, FAILED, ("The stream holds more bytes than an ACM stream can"), (NULL));
            return GST_FLOW_ERROR;
        }
        g_byte_array_append(all, map.data, (guint)got);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
        offset += got;
        if (got == 0 || (size > 0 && offset >= (guint64)size)) break;
        /* The library names what it makes of the first bytes. */
        if (offset == got && surely_not_acm(all)) break;
    }
    self->bytes = g_byte_array_free_to_bytes(all);
    GST_DEBUG_OBJECT(self, "read %" G_GSIZE_FORMAT " bytes", g_bytes_get_size(self->bytes));

    const dravix_variant variant = current_variant(self);
    gsize length = 0;
    const void* data = g_bytes_get_data(self->bytes, &length);
    /* An empty stream still gets the library's message. */
    static const guint8 nothing = 0;
    if (dravix_open_memory(self->decoder, length > 0 ? data : &nothing, length, variant) != DRAVIX_OK) {
        GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("%s", dravix_message(self->decoder)), (NULL));
        return GST_FLOW_ERROR;
    }
    return take_header(self, variant) ? GST_FLOW_OK : GST_FLOW_ERROR;
}

/* Push mode: the library's read function. It waits for the chain function;
   a flush or the pad's deactivation makes it fail, which ends the read. */
static int64_t read_queued(void* user, void* buffer, size_t size) {
    GstDravixDec* self = user;
    g_mutex_lock(&self->lock);
    while (!self->flushing && !self->eos && gst_adapter_available(self->adapter) == 0) {
        g_cond_wait(&self->cond, &self->lock);
    }
    if (self->flushing) {
        g_mutex_unlock(&self->lock);
        return -1;
    }
    const gsize n = MIN(size, gst_adapter_available(self->adapter));
    if (n > 0) {
        gst_adapter_copy(self->adapter, buffer, 0, n);
        gst_adapter_flush(self->adapter, n);
        g_cond_broadcast(&self->cond);
    }
    g_mutex_unlock(&self->lock);
    return (int64_t)n;
}

static gboolean is_flushing(GstDravixDec* self) {
    g_mutex_lock(&self->lock);
    const gboolean flushing = self->flushing;
    g_mutex_unlock(&self->lock);
    return flushing;
}

static GstFlowReturn open_push(GstDravixDec* self) {
    const dravix_variant variant = current_variant(self);
    if (dravix_open_reader(self->decoder, read_queued, self, variant) != DRAVIX_OK) {
        if (is_flushing(self)) return GST_FLOW_FLUSHING;
        GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("%s", dravix_message(self->decoder)), (NULL));
        return GST_FLOW_ERROR;
    }
    return take_header(self, variant) ? GST_FLOW_OK : GST_FLOW_ERROR;
}

/* Says once per stream where it is damaged. */
static void post_damage(GstDravixDec* self) {
    if (self->damage_posted) return;
    dravix_damage damage;
    if (dravix_get_damage(self->decoder, &damage) != DRAVIX_OK || !damage.damaged) return;
    self->damage_posted = TRUE;
    const guint channels = (guint)GST_AUDIO_INFO_CHANNELS(&self->info);
    /* As dravix-batch reports it: m:ss.mmm, or h:mm:ss.mmm past an hour, to
       the nearest millisecond. */
    const guint64 per_second = (guint64)channels * (guint64)GST_AUDIO_INFO_RATE(&self->info);
    const guint64 ms = ((guint64)damage.first_sample * 2000u + per_second) / (2u * per_second);
    gchar* when =
        ms >= 3600000u
            ? g_strdup_printf("%u:%02u:%02u.%03u", (guint)(ms / 3600000u), (guint)(ms / 60000u % 60u),
                              (guint)(ms / 1000u % 60u), (guint)(ms % 1000u))
            : g_strdup_printf("%u:%02u.%03u", (guint)(ms / 60000u), (guint)(ms / 1000u % 60u), (guint)(ms % 1000u));
    /* A stream cut short (an incomplete download or copy): the block is the
       first past the end of the data. */
    const gchar* format = damage.cut ? "Damaged stream: block %u (at %s) runs past the end of the file; the file "
                                       "lacks the data of the %" G_GUINT64_FORMAT
                                       " samples from there to the end (%.3f s)"
                                     : "Damaged stream: block %u (at %s) stops on a bad code; the %" G_GUINT64_FORMAT
                                       " samples from there to the end (%.3f s) are silence";
    gchar* text = g_strdup_printf(format, damage.block, when, (guint64)damage.silent_samples,
                                  (double)damage.silent_samples / (double)per_second);
    GST_ELEMENT_WARNING(self, STREAM, DECODE, ("%s", text),
                        ("first damaged block %u, its first sample %" G_GUINT64_FORMAT " (frame %" G_GUINT64_FORMAT ")",
                         damage.block, (guint64)damage.first_sample, (guint64)(damage.first_sample / channels)));
    g_free(text);
    g_free(when);
}

/* Decodes the next buffer of the segment and pushes it. */
static GstFlowReturn decode_next(GstDravixDec* self) {
    const guint channels = (guint)GST_AUDIO_INFO_CHANNELS(&self->info);
    const guint bpf = (guint)GST_AUDIO_INFO_BPF(&self->info);
    if (self->seek_pending) {
        self->seek_pending = FALSE;
        if (dravix_seek(self->decoder, self->frame * channels) != DRAVIX_OK) {
            GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", dravix_message(self->decoder)), (NULL));
            return GST_FLOW_ERROR;
        }
    }
    const guint64 stop = MIN(self->stop_frame, self->total_frames);
    if (self->frame >= stop) return GST_FLOW_EOS;

    if (self->need_segment) {
        self->need_segment = FALSE;
        GstEvent* event = gst_event_new_segment(&self->segment);
        gst_event_set_seqnum(event, self->seqnum);
        gst_pad_push_event(self->srcpad, event);
    }

    const guint64 frames = MIN((guint64)FRAMES_PER_BUFFER, stop - self->frame);
    const size_t values = (size_t)frames * channels;
    GstBuffer* buffer = gst_buffer_new_allocate(NULL, values * sizeof(gint16), NULL);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    gint16* samples = (gint16*)map.data;
    size_t got = 0;
    gboolean failed = FALSE;
    while (got < values) {
        size_t written = 0;
        if (dravix_read(self->decoder, samples + got, values - got, &written) != DRAVIX_OK) {
            failed = TRUE;
            break;
        }
        if (written == 0) break;
        got += written;
    }
#if G_BYTE_ORDER == G_BIG_ENDIAN
    for (size_t i = 0; i < got; ++i) samples[i] = GINT16_TO_LE(samples[i]);
#endif
    gst_buffer_unmap(buffer, &map);
    post_damage(self);
    if (failed && (got < channels || is_flushing(self))) {
        gst_buffer_unref(buffer);
        if (is_flushing(self)) return GST_FLOW_FLUSHING;
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", dravix_message(self->decoder)), (NULL));
        return GST_FLOW_ERROR;
    }
    /* Only whole frames go out; a stream that ends early ends here. */
    const guint64 done = got / channels;
    if (done == 0) {
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    gst_buffer_set_size(buffer, (gssize)(done * bpf));
    const guint64 first = self->frame;
    GST_BUFFER_OFFSET(buffer) = first;
    GST_BUFFER_OFFSET_END(buffer) = first + done;
    GST_BUFFER_PTS(buffer) = frames_to_time(self, first);
    GST_BUFFER_DURATION(buffer) = frames_to_time(self, first + done) - GST_BUFFER_PTS(buffer);
    if (self->discont) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        self->discont = FALSE;
    }
    GST_OBJECT_LOCK(self);
    self->frame = first + done;
    GST_OBJECT_UNLOCK(self);
    self->segment.position = frames_to_time(self, first + done);
    /* A read that failed after some samples: those go out, the next read
       reports the failure. */
    return gst_pad_push(self->srcpad, buffer);
}

/* The end of the segment: a segment seek's done message, otherwise EOS. */
static void finish_segment(GstDravixDec* self) {
    if (self->segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
        const gint64 stop =
            self->segment.stop != GST_CLOCK_TIME_NONE ? (gint64)self->segment.stop : (gint64)self->segment.duration;
        GstMessage* message = gst_message_new_segment_done(GST_OBJECT_CAST(self), GST_FORMAT_TIME, stop);
        gst_message_set_seqnum(message, self->seqnum);
        gst_element_post_message(GST_ELEMENT_CAST(self), message);
        GstEvent* event = gst_event_new_segment_done(GST_FORMAT_TIME, stop);
        gst_event_set_seqnum(event, self->seqnum);
        gst_pad_push_event(self->srcpad, event);
    } else {
        if (self->need_segment) {
            /* An empty segment still starts before it ends. */
            self->need_segment = FALSE;
            GstEvent* segment = gst_event_new_segment(&self->segment);
            gst_event_set_seqnum(segment, self->seqnum);
            gst_pad_push_event(self->srcpad, segment);
        }
        GstEvent* event = gst_event_new_eos();
        gst_event_set_seqnum(event, self->seqnum);
        gst_pad_push_event(self->srcpad, event);
    }
}

/* What a streaming task does when it stops: posts the error a flow return
   means (unless it was posted already) and ends the stream downstream. */
static void stop_streaming(GstDravixDec* self, GstFlowReturn ret, gboolean posted) {
    GST_DEBUG_OBJECT(self, "pausing: %s", gst_flow_get_name(ret));
    if (self->srcpad == NULL) {
        /* The header was never read: there is no stream to end. */
        if (!posted && ret != GST_FLOW_FLUSHING) GST_ELEMENT_FLOW_ERROR(self, ret);
        return;
    }
    if (ret == GST_FLOW_EOS) {
        finish_segment(self);
    } else if (ret == GST_FLOW_NOT_LINKED || ret < GST_FLOW_EOS) {
        if (!posted) GST_ELEMENT_FLOW_ERROR(self, ret);
        gst_pad_push_event(self->srcpad, gst_event_new_eos());
    }
}

static gboolean configure_seek(GstDravixDec* self, GstEvent* event);

static void pull_loop(gpointer user) {
    GstDravixDec* self = GST_DRAVIX_DEC(GST_PAD_PARENT(GST_PAD(user)));
    GstFlowReturn ret = GST_FLOW_OK;
    if (!self->opened) {
        if (self->bytes != NULL) {
            /* A flush stopped an earlier opening: read again. */
            g_clear_pointer(&self->bytes, g_bytes_unref);
        }
        ret = open_pull(self);
        if (ret != GST_FLOW_OK) goto pause;
    }
    if (!self->started) {
        if (!start_output(self)) {
            ret = GST_FLOW_ERROR;
            goto pause;
        }
        if (self->early_seek != NULL) {
            GstEvent* seek = self->early_seek;
            self->early_seek = NULL;
            configure_seek(self, seek);
            gst_event_unref(seek);
        }
    }
    ret = decode_next(self);
    if (ret != GST_FLOW_OK) goto pause;
    return;
pause:
    stop_streaming(self, ret, ret == GST_FLOW_ERROR);
    gst_pad_pause_task(self->sinkpad);
}

static void push_loop(gpointer user) {
    GstDravixDec* self = user;
    GstFlowReturn ret = GST_FLOW_OK;
    if (is_flushing(self)) return; /* until the stop */
    if (!self->opened) {
        ret = open_push(self);
        if (ret != GST_FLOW_OK) goto pause;
    }
    if (!self->started && !start_output(self)) {
        ret = GST_FLOW_ERROR;
        goto pause;
    }
    ret = decode_next(self);
    if (ret != GST_FLOW_OK) goto pause;
    return;
pause:
    if (ret != GST_FLOW_FLUSHING) stop_streaming(self, ret, ret == GST_FLOW_ERROR);
    g_mutex_lock(&self->lock);
    self->src_result = ret;
    g_cond_broadcast(&self->cond);
    /* Stopping (flushing) wins: a pause after the stop would keep the task
       from ever ending. Under the lock, the stop comes after the pause. */
    if (!self->flushing) gst_task_pause(self->push_task);
    g_mutex_unlock(&self->lock);
}

/* Whether a seek's start comes at or before its stop, as
   gst_segment_do_seek places them in the segment (it asserts that,
   with a critical warning, rather than refusing the seek). */
static gboolean seek_in_order(const GstSegment* segment, GstSeekType start_type, gint64 start, GstSeekType stop_type,
                              gint64 stop) {
    const guint64 duration = segment->duration;
    const gboolean known = duration != GST_CLOCK_TIME_NONE;
    guint64 first = (guint64)start;
    if (start_type == GST_SEEK_TYPE_NONE || (start_type == GST_SEEK_TYPE_END && !known)) {
        first = segment->start;
    } else if (start_type == GST_SEEK_TYPE_SET && start == -1) {
        first = 0;
    } else if (start_type == GST_SEEK_TYPE_END) {
        first = duration + (guint64)start;
    }
    /* As unsigned values: a negative start is past any duration. */
    if (known) {
        first = MIN(first, duration);
    } else if ((gint64)first < 0) {
        first = 0;
    }
    gint64 last = stop;
    if (stop_type == GST_SEEK_TYPE_NONE || (stop_type == GST_SEEK_TYPE_END && !known)) {
        last = (gint64)segment->stop;
    } else if (stop_type == GST_SEEK_TYPE_END) {
        last = (gint64)duration + stop;
    }
    if (last == -1) return TRUE;
    if (last < 0) last = 0;
    if (known && last > (gint64)duration) last = (gint64)duration;
    return first <= (guint64)last;
}

/* Sets the segment and the frames of a seek (the stream lock held, the
   task stopped). */
static gboolean configure_seek(GstDravixDec* self, GstEvent* event) {
    gdouble rate;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType start_type, stop_type;
    gint64 start, stop;
    gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);

    gint64 start_time = start, stop_time = stop;
    if (format == GST_FORMAT_DEFAULT) {
        if (start_type == GST_SEEK_TYPE_SET && start >= 0) start_time = (gint64)frames_to_time(self, (guint64)start);
        if (stop_type == GST_SEEK_TYPE_SET && stop >= 0) stop_time = (gint64)frames_to_time(self, (guint64)stop);
        if (start_type == GST_SEEK_TYPE_END || stop_type == GST_SEEK_TYPE_END) return FALSE;
    }
    GstSegment segment = self->segment;
    if (!seek_in_order(&segment, start_type, start_time, stop_type, stop_time)) {
        GST_DEBUG_OBJECT(self, "refusing a seek whose start comes after its stop");
        return FALSE;
    }
    gboolean update = FALSE;
    if (!gst_segment_do_seek(&segment, rate, GST_FORMAT_TIME, flags, start_type, (guint64)start_time, stop_type,
                             (guint64)stop_time, &update)) {
        return FALSE;
    }
    /* The frame to start at and the one to stop before, exactly as a DEFAULT
       seek names them; a time starts with the frame that holds it and stops
       after the last frame that begins before it. */
    guint64 first = (format == GST_FORMAT_DEFAULT && start_type == GST_SEEK_TYPE_SET && start >= 0)
                        ? (guint64)start
                        : time_to_frame(self, segment.position);
    guint64 last = self->total_frames;
    if (format == GST_FORMAT_DEFAULT && stop_type == GST_SEEK_TYPE_SET && stop >= 0) {
        last = (guint64)stop;
    } else if (segment.stop != GST_CLOCK_TIME_NONE) {
        last = time_to_frame_ceil(self, segment.stop);
    }
    first = MIN(first, self->total_frames);
    last = MIN(last, self->total_frames);
    GST_DEBUG_OBJECT(self, "seek to frames %" G_GUINT64_FORMAT " - %" G_GUINT64_FORMAT, first, last);

    self->segment = segment;
    self->seqnum = gst_event_get_seqnum(event);
    GST_OBJECT_LOCK(self);
    self->frame = first;
    GST_OBJECT_UNLOCK(self);
    self->stop_frame = last;
    self->seek_pending = TRUE;
    self->need_segment = TRUE;
    self->discont = TRUE;
    if (segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
        GstMessage* message =
            gst_message_new_segment_start(GST_OBJECT_CAST(self), GST_FORMAT_TIME, (gint64)segment.position);
        gst_message_set_seqnum(message, self->seqnum);
        gst_element_post_message(GST_ELEMENT_CAST(self), message);
    }
    return TRUE;
}

/* Pull mode's seek: stop the task (flushing downstream if asked), set the
   new segment, start the task again. */
static gboolean handle_seek(GstDravixDec* self, GstEvent* event) {
    gdouble rate;
    GstFormat format;
    GstSeekFlags flags;
    gst_event_parse_seek(event, &rate, &format, &flags, NULL, NULL, NULL, NULL);
    if (!self->pull_mode) {
        GST_DEBUG_OBJECT(self, "no seeking in push mode");
        return FALSE;
    }
    if (rate <= 0.0 || (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT)) {
        GST_DEBUG_OBJECT(self, "refusing a seek at rate %g in %s", rate, gst_format_get_name(format));
        return FALSE;
    }
    const guint32 seqnum = gst_event_get_seqnum(event);
    const gboolean flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
    if (flush) {
        GstEvent* start = gst_event_new_flush_start();
        gst_event_set_seqnum(start, seqnum);
        gst_pad_push_event(self->srcpad, gst_event_ref(start));
        /* Ends a pull of the file's bytes that is under way. */
        gst_pad_push_event(self->sinkpad, start);
    }
    gst_pad_pause_task(self->sinkpad);
    GST_PAD_STREAM_LOCK(self->sinkpad);
    if (flush) {
        GstEvent* stop = gst_event_new_flush_stop(TRUE);
        gst_event_set_seqnum(stop, seqnum);
        gst_pad_push_event(self->srcpad, gst_event_ref(stop));
        gst_pad_push_event(self->sinkpad, stop);
        /* The flush reset the segment downstream: a new one goes before
           the next buffer, even when the seek is refused. */
        self->need_segment = TRUE;
        self->discont = TRUE;
    }
    gboolean done;
    if (self->opened) {
        done = configure_seek(self, event);
    } else {
        /* Taken once the header is known. */
        gst_event_replace(&self->early_seek, event);
        done = TRUE;
    }
    gst_pad_start_task(self->sinkpad, pull_loop, self->sinkpad, NULL);
    GST_PAD_STREAM_UNLOCK(self->sinkpad);
    return done;
}

static gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    GstDravixDec* self = GST_DRAVIX_DEC(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
        const gboolean done = handle_seek(self, event);
        gst_event_unref(event);
        return done;
    }
    return gst_pad_event_default(pad, parent, event);
}

static gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    GstDravixDec* self = GST_DRAVIX_DEC(parent);
    GST_OBJECT_LOCK(self);
    const gboolean opened = self->opened;
    const guint64 total = self->total_frames;
    const guint64 frame = self->frame;
    GST_OBJECT_UNLOCK(self);
    switch (GST_QUERY_TYPE(query)) {
        case GST_QUERY_DURATION: {
            GstFormat format;
            gst_query_parse_duration(query, &format, NULL);
            if (!opened || (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT)) break;
            gst_query_set_duration(query, format,
                                   (gint64)(format == GST_FORMAT_TIME ? frames_to_time(self, total) : total));
            return TRUE;
        }
        case GST_QUERY_POSITION: {
            GstFormat format;
            gst_query_parse_position(query, &format, NULL);
            if (!opened || (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT)) break;
            gst_query_set_position(query, format,
                                   (gint64)(format == GST_FORMAT_TIME ? frames_to_time(self, frame) : frame));
            return TRUE;
        }
        case GST_QUERY_SEEKING: {
            GstFormat format;
            gst_query_parse_seeking(query, &format, NULL, NULL, NULL);
            if (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT) break;
            const gboolean seekable = self->pull_mode && opened;
            gst_query_set_seeking(
                query, format, seekable, 0,
                seekable ? (gint64)(format == GST_FORMAT_TIME ? frames_to_time(self, total) : total) : -1);
            return TRUE;
        }
        case GST_QUERY_CONVERT: {
            if (!opened) break;
            GstFormat from, to;
            gint64 value, result;
            gst_query_parse_convert(query, &from, &value, &to, NULL);
            if (!gst_audio_info_convert(&self->info, from, value, to, &result)) return FALSE;
            gst_query_set_convert(query, from, value, to, result);
            return TRUE;
        }
        default:
            break;
    }
    return gst_pad_query_default(pad, parent, query);
}

/* Push mode: the bytes go to the queue the task's decoder reads. */
static GstFlowReturn sink_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
    (void)pad;
    GstDravixDec* self = GST_DRAVIX_DEC(parent);
    g_mutex_lock(&self->lock);
    if (self->flushing || self->src_result != GST_FLOW_OK) {
        const GstFlowReturn ret = self->flushing ? GST_FLOW_FLUSHING : self->src_result;
        g_mutex_unlock(&self->lock);
        gst_buffer_unref(buffer);
        return ret;
    }
    gst_adapter_push(self->adapter, buffer);
    g_cond_broadcast(&self->cond);
    if (!self->task_started) {
        self->task_started = TRUE;
        gst_task_start(self->push_task);
    }
    while (!self->flushing && self->src_result == GST_FLOW_OK &&
           gst_adapter_available(self->adapter) > PUSH_QUEUE_LIMIT) {
        g_cond_wait(&self->cond, &self->lock);
    }
    GstFlowReturn ret = GST_FLOW_OK;
    if (self->flushing) {
        ret = GST_FLOW_FLUSHING;
    } else if (self->src_result != GST_FLOW_OK) {
        ret = self->src_result;
    }
    g_mutex_unlock(&self->lock);
    return ret;
}

/* Push mode: waits until the decoding task has stopped. */
static void stop_push_task(GstDravixDec* self) {
    g_mutex_lock(&self->lock);
    self->flushing = TRUE;
    g_cond_broadcast(&self->cond);
    g_mutex_unlock(&self->lock);
    gst_task_join(self->push_task);
}

static gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    GstDravixDec* self = GST_DRAVIX_DEC(parent);
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_EOS:
            /* The task ends the stream once the decoder has read to here. */
            g_mutex_lock(&self->lock);
            self->eos = TRUE;
            g_cond_broadcast(&self->cond);
            if (!self->task_started && !self->flushing) {
                /* No byte came: the decoder says what it makes of that. */
                self->task_started = TRUE;
                gst_task_start(self->push_task);
            }
            g_mutex_unlock(&self->lock);
            gst_event_unref(event);
            return TRUE;
        case GST_EVENT_FLUSH_START: {
            const gboolean forwarded = self->srcpad == NULL || gst_pad_push_event(self->srcpad, gst_event_ref(event));
            gst_event_unref(event);
            stop_push_task(self);
            return forwarded;
        }
        case GST_EVENT_FLUSH_STOP: {
            /* What comes next is read as a new stream from its first byte. */
            reset_stream(self);
            reset_push(self);
            const gboolean forwarded = self->srcpad == NULL || gst_pad_push_event(self->srcpad, gst_event_ref(event));
            gst_event_unref(event);
            return forwarded;
        }
        case GST_EVENT_CAPS:
        case GST_EVENT_SEGMENT:
        case GST_EVENT_STREAM_START:
            /* The element makes its own, from the stream's header. */
            gst_event_unref(event);
            return TRUE;
        default:
            if (GST_EVENT_IS_STICKY(event)) {
                gst_event_unref(event);
                return TRUE;
            }
            return gst_pad_event_default(pad, parent, event);
    }
}

static gboolean sink_activate(GstPad* pad, GstObject* parent) {
    (void)parent;
    GstQuery* query = gst_query_new_scheduling();
    gboolean pull = FALSE;
    if (gst_pad_peer_query(pad, query)) {
        pull = gst_query_has_scheduling_mode_with_flags(query, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
    }
    gst_query_unref(query);
    GST_DEBUG_OBJECT(pad, "activating in %s mode", pull ? "pull" : "push");
    return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

static gboolean sink_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
    GstDravixDec* self = GST_DRAVIX_DEC(parent);
    switch (mode) {
        case GST_PAD_MODE_PUSH:
            if (active) {
                self->pull_mode = FALSE;
                reset_push(self);
            } else {
                stop_push_task(self);
            }
            return TRUE;
        case GST_PAD_MODE_PULL:
            if (active) {
                self->pull_mode = TRUE;
                /* The stream is read and its header checked here, so that a
                   stream that is none fails the state change: decodebin
                   takes an error only then, not from a task it started. */
                if (!self->opened) {
                    g_clear_pointer(&self->bytes, g_bytes_unref);
                    if (open_pull(self) != GST_FLOW_OK) return FALSE;
                }
                return gst_pad_start_task(pad, pull_loop, pad, NULL);
            }
            return gst_pad_stop_task(pad);
        default:
            return FALSE;
    }
}

/* The source pad's deactivation wakes a push-mode task that waits for
   bytes and waits for it to end. */
static gboolean src_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
    (void)pad;
    if (mode != GST_PAD_MODE_PUSH) return FALSE;
    /* Activated before the pad has its parent. */
    if (!active) stop_push_task(GST_DRAVIX_DEC(parent));
    return TRUE;
}

static GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
    GstDravixDec* self = GST_DRAVIX_DEC(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        reset_stream(self);
        reset_push(self);
    }
    const GstStateChangeReturn ret = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        /* The pads are inactive and the tasks stopped. */
        reset_stream(self);
        reset_push(self);
        if (self->srcpad != NULL) {
            gst_element_remove_pad(element, self->srcpad);
            self->srcpad = NULL;
        }
    }
    return ret;
}

static void set_property(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    GstDravixDec* self = GST_DRAVIX_DEC(object);
    switch (id) {
        case PROP_VARIANT:
            GST_OBJECT_LOCK(self);
            self->variant = (dravix_variant)g_value_get_enum(value);
            GST_OBJECT_UNLOCK(self);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
            break;
    }
}

static void get_property(GObject* object, guint id, GValue* value, GParamSpec* param) {
    GstDravixDec* self = GST_DRAVIX_DEC(object);
    switch (id) {
        case PROP_VARIANT:
            GST_OBJECT_LOCK(self);
            g_value_set_enum(value, (gint)self->variant);
            GST_OBJECT_UNLOCK(self);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
            break;
    }
}

static void finalize(GObject* object) {
    GstDravixDec* self = GST_DRAVIX_DEC(object);
    reset_stream(self);
    dravix_free(self->decoder);
    g_object_unref(self->adapter);
    gst_object_unref(self->push_task);
    g_rec_mutex_clear(&self->push_task_lock);
    g_mutex_clear(&self->lock);
    g_cond_clear(&self->cond);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void gst_dravix_dec_class_init(GstDravixDecClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(gst_dravix_dec_debug, "dravixdec", 0, "ACM decoder (Dravix)");

    object_class->set_property = set_property;
    object_class->get_property = get_property;
    object_class->finalize = finalize;
    g_object_class_install_property(
        object_class, PROP_VARIANT,
        g_param_spec_enum("variant", "Variant",
                          "How column code 31 is read: a bad code (standard) or a raw block of a localization",
                          GST_TYPE_DRAVIX_VARIANT, DRAVIX_VARIANT_STANDARD,
                          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
    gst_type_mark_as_plugin_api(GST_TYPE_DRAVIX_VARIANT, 0);

    element_class->change_state = change_state;
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "ACM audio decoder", "Codec/Demuxer/Audio",
                                          "Decodes ACM compressed audio to 16-bit samples, with exact seeking",
                                          "Dravix developers");
}

static void gst_dravix_dec_init(GstDravixDec* self) {
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_activate_function(self->sinkpad, sink_activate);
    gst_pad_set_activatemode_function(self->sinkpad, sink_activate_mode);
    gst_pad_set_chain_function(self->sinkpad, sink_chain);
    gst_pad_set_event_function(self->sinkpad, sink_event);
    gst_element_add_pad(GST_ELEMENT_CAST(self), self->sinkpad);

    self->variant = DRAVIX_VARIANT_STANDARD;
    self->decoder = dravix_new();
    self->adapter = gst_adapter_new();
    g_mutex_init(&self->lock);
    g_cond_init(&self->cond);
    g_rec_mutex_init(&self->push_task_lock);
    self->push_task = gst_task_new(push_loop, self, NULL);
    gst_task_set_lock(self->push_task, &self->push_task_lock);
    gst_segment_init(&self->segment, GST_FORMAT_TIME);
    gst_audio_info_init(&self->info);
}
