/* SPDX-License-Identifier: MIT */
/* dravixdec through GStreamer's API, on GStreamer's check library: seeks to
   a time and to a sample, repeated and backward, accurate ones between two
   samples, segment seeks, the queries and tags, and push mode. Every buffer
   is compared with the library's samples of the same stream, which
   make_fixtures wrote beside it (the folder in DRAVIX_GST_FIXTURES). */
#include <gst/app/app.h>
#include <gst/check/gstcheck.h>
#include <stdio.h>
#include <string.h>

/* Runs real pipelines against a reference copy of each stream held in memory, so a wrong landing
   point shows as a wrong sample and not only as a wrong timestamp. A test loads a stream, builds a
   pipeline ending in an appsink, prerolls it, seeks, checks the preroll buffer, and then takes
   buffers up to an expected frame. The buffer checks return how many frames they saw, and the
   callers add that to a running position, which catches gaps and overlaps between buffers.
   Pipeline and sink are stopped and released before the stream's memory is freed. */
typedef struct {
    gint channels;
    gint rate;
    /* Zero until the table row is read, which is how load_stream notices a name the table lacks. */
    guint64 frames;
    gint16* samples; /* frames * channels, interleaved */
    gchar* path;
} Stream;

/* Finds the stream's row in streams.tsv (name, channels, rate, frames), then loads its reference
   samples. The result is returned by value, but its samples and path are heap memory that the
   caller gives back with free_stream. */
static Stream load_stream(const gchar* name) {
    const gchar* folder = g_getenv("DRAVIX_GST_FIXTURES");
    fail_unless(folder != NULL, "DRAVIX_GST_FIXTURES names no folder");
    Stream stream = {0, 0, 0, NULL, g_strdup_printf("%s/%s.acm", folder, name)};
    gchar* table_path = g_build_filename(folder, "streams.tsv", NULL);
    gchar* table = NULL;
    fail_unless(g_file_get_contents(table_path, &table, NULL, NULL), "cannot read %s", table_path);
    gchar** lines = g_strsplit(table, "\n", -1);
    for (gchar** line = lines; *line != NULL; ++line) {
        gchar** fields = g_strsplit(*line, "\t", -1);
        /* The length test comes first, so that the empty piece after the table's last newline, or
           a short row, is passed over without reading missing fields. */
        if (g_strv_length(fields) >= 4 && strcmp(fields[0], name) == 0) {
            stream.channels = atoi(fields[1]);
            stream.rate = atoi(fields[2]);
            stream.frames = g_ascii_strtoull(fields[3], NULL, 10);
        }
        g_strfreev(fields);
    }
    g_strfreev(lines);
    g_free(table);
    g_free(table_path);
    fail_unless(stream.frames > 0, "no stream %s in the table", name);
    gchar* raw_path = g_strdup_printf("%s/%s.raw", folder, name);
    gchar* raw = NULL;
    gsize size = 0;
    fail_unless(g_file_get_contents(raw_path, &raw, &size, NULL), "cannot read %s", raw_path);
    /* Ties the table to the raw file: 1000 stereo frames, for example, must be exactly 4000 bytes.
       Later checks index samples by frame and channel and depend on this size. */
    fail_unless(size == stream.frames * (guint64)stream.channels * 2u, "%s has %" G_GSIZE_FORMAT " bytes", raw_path,
                size);
    stream.samples = g_new(gint16, size / 2);
    /* Read as little-endian byte pairs, so the values come out the same on a big-endian host and
       need no alignment of the raw bytes. */
    for (gsize i = 0; i < size / 2; ++i) stream.samples[i] = (gint16)GST_READ_UINT16_LE(raw + 2 * i);
    g_free(raw);
    g_free(raw_path);
    return stream;
}

/* Frees only what the struct points to; the struct itself is the caller's local variable. */
static void free_stream(Stream* stream) {
    g_free(stream->samples);
    g_free(stream->path);
}

/* Start time of a frame in nanoseconds, rounded down. At 22050 Hz frame 1 starts at 45351 ns,
   frame 2 at 90702 and frame 3 at 136054, so single frames differ in length by a nanosecond.
   Expected times have to come from here and not from adding up a rounded frame length. */
static GstClockTime frame_time(const Stream* stream, guint64 frame) {
    return gst_util_uint64_scale_int(frame, GST_SECOND, stream->rate);
}

/* filesrc ! dravixdec ! appsink; with a queue before the decoder, which
   makes it run in push mode. */
static GstElement* make_pipeline(const Stream* stream, gboolean push, GstAppSink** sink) {
    /* With sync=false the sink hands buffers on without waiting for the clock, so tests run faster
       than real time. With max-buffers=4 a full sink blocks the thread that feeds it until the
       test takes a buffer, so a test has to keep pulling for the stream to reach its end. */
    gchar* description = g_strdup_printf(
        "filesrc location=\"%s\" ! %sdravixdec name=decoder ! "
        "appsink name=sink sync=false max-buffers=4",
        stream->path, push ? "queue ! " : "");
    GError* error = NULL;
    GstElement* pipeline = gst_parse_launch(description, &error);
    /* The parser can return a pipeline and still set an error, so both are checked. */
    fail_unless(pipeline != NULL && error == NULL, "%s: %s", description, error != NULL ? error->message : "");
    g_free(description);
    *sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
    /* The caller now owns two references, the pipeline and the sink looked up by name;
       stop_pipeline drops both. */
    return pipeline;
}

/* Blocks until a pending state change is complete. Running out of the 30 seconds gives a result
   other than SUCCESS and so fails the test instead of hanging it. */
static void wait_for_state(GstElement* pipeline) {
    GstState state;
    fail_unless_equals_int(gst_element_get_state(pipeline, &state, NULL, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
}

/* Brings the pipeline to PAUSED with a first buffer waiting in the sink. Tests do this before they
   seek or query, because by then the elements are linked, active and have read the stream's
   header. */
static void preroll(GstElement* pipeline) {
    fail_if(gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE);
    wait_for_state(pipeline);
}

/* The state must reach NULL before the last reference goes, since GStreamer objects to elements
   disposed of while still running. Going to NULL also flushes the pipeline's bus, so tests read
   their messages before calling this. */
static void stop_pipeline(GstElement* pipeline, GstAppSink* sink) {
    fail_unless_equals_int(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

/* The buffer holds the stream's frames from `frame` on, exactly, with the
   time and offsets of that frame. Returns its frame count. */
static guint64 check_buffer(const Stream* stream, GstBuffer* buffer, guint64 frame) {
    const guint64 bpf = (guint64)stream->channels * 2u;
    GstMapInfo map;
    fail_unless(gst_buffer_map(buffer, &map, GST_MAP_READ));
    /* Only whole frames are accepted; an empty buffer is refused too, as it would not move the
       caller's position on. */
    fail_unless(map.size > 0 && map.size % bpf == 0, "a buffer of %" G_GSIZE_FORMAT " bytes", map.size);
    const guint64 frames = map.size / bpf;
    /* Offsets count frames, not bytes, and the end offset is the first frame after the buffer. */
    fail_unless_equals_uint64(GST_BUFFER_OFFSET(buffer), frame);
    fail_unless_equals_uint64(GST_BUFFER_OFFSET_END(buffer), frame + frames);
    fail_unless_equals_uint64(GST_BUFFER_PTS(buffer), frame_time(stream, frame));
    /* The duration is the difference of two rounded start times, so each buffer ends at exactly
       the nanosecond where the next begins and rounding never builds up over the stream. */
    fail_unless_equals_uint64(GST_BUFFER_DURATION(buffer),
                              frame_time(stream, frame + frames) - frame_time(stream, frame));
    /* Has to stand before the loop: it keeps the index into the reference samples within their
       array. */
    fail_unless(frame + frames <= stream->frames);
    for (guint64 i = 0; i < frames * (guint64)stream->channels; ++i) {
        const gint16 got = (gint16)GST_READ_UINT16_LE(map.data + 2 * i);
        const gint16 want = stream->samples[frame * (guint64)stream->channels + i];
        fail_unless(got == want, "frame %" G_GUINT64_FORMAT " value %" G_GUINT64_FORMAT ": %d, not %d", frame, i, got,
                    want);
    }
    gst_buffer_unmap(buffer, &map);
    return frames;
}

/* After a seek in PAUSED: the preroll buffer starts at `frame`. */
static void check_preroll(const Stream* stream, GstElement* pipeline, GstAppSink* sink, guint64 frame) {
    wait_for_state(pipeline);
    GstSample* sample = gst_app_sink_pull_preroll(sink);
    fail_unless(sample != NULL);
    check_buffer(stream, gst_sample_get_buffer(sample), frame);
    gst_sample_unref(sample);
}

/* Plays and takes every buffer: they continue one another from `frame` to
   `end`, and then the stream ends (EOS). */
static void play_to(const Stream* stream, GstElement* pipeline, GstAppSink* sink, guint64 frame, guint64 end) {
    fail_if(gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE);
    GstSample* sample;
    while ((sample = gst_app_sink_pull_sample(sink)) != NULL) {
        frame += check_buffer(stream, gst_sample_get_buffer(sample), frame);
        gst_sample_unref(sample);
    }
    /* A NULL sample means either end of stream or a stopped sink; only the first is a pass. */
    fail_unless(gst_app_sink_is_eos(sink));
    /* Catches a stream that ended early or ran on past a segment's stop, even though each buffer
       was right in itself. */
    fail_unless_equals_uint64(frame, end);
}

/* Seeks at normal speed from an absolute start. A negative stop means that no stop is set;
   otherwise stop is the first position not played. The result tells whether the seek was taken. */
static gboolean seek(GstElement* pipeline, GstFormat format, GstSeekFlags flags, gint64 start, gint64 stop) {
    return gst_element_seek(pipeline, 1.0, format, flags, GST_SEEK_TYPE_SET, start,
                            stop < 0 ? GST_SEEK_TYPE_NONE : GST_SEEK_TYPE_SET, stop);
}

/* FLUSH throws away what is already queued, so the next preroll comes from the new position;
   ACCURATE asks for the exact position asked for. */
static const GstSeekFlags kFlushAccurate = GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE;

GST_START_TEST(test_time_seek) {
    Stream stream = load_stream("stereo-22050");
    GstAppSink* sink;
    GstElement* pipeline = make_pipeline(&stream, FALSE, &sink);
    preroll(pipeline);
    fail_unless(seek(pipeline, GST_FORMAT_TIME, kFlushAccurate, GST_SECOND, -1));
    /* One second at 22050 Hz is frame 22050. */
    check_preroll(&stream, pipeline, sink, 22050);
    play_to(&stream, pipeline, sink, 22050, stream.frames);
    stop_pipeline(pipeline, sink);
    free_stream(&stream);
}
GST_END_TEST;

GST_START_TEST(test_sample_seek) {
    /* DEFAULT seeks name frames; start and stop are met exactly. */
    Stream stream = load_stream("stereo-44100");
    GstAppSink* sink;
    GstElement* pipeline = make_pipeline(&stream, FALSE, &sink);
    preroll(pipeline);
    /* No ACCURATE flag here, and the landing is still expected on the very frame. The stop is
       exclusive: frames 12345 to 17344 are played, 5000 in all. */
    fail_unless(seek(pipeline, GST_FORMAT_DEFAULT, GST_SEEK_FLAG_FLUSH, 12345, 12345 + 5000));
    check_preroll(&stream, pipeline, sink, 12345);
    play_to(&stream, pipeline, sink, 12345, 12345 + 5000);
    stop_pipeline(pipeline, sink);
    free_stream(&stream);
}
GST_END_TEST;

GST_START_TEST(test_repeated_and_backward_seeks) {
    /* Forward and backward, in time and in frames, to the start and near
       the end; each lands on its frame. */
    Stream stream = load_stream("stereo-22050");
    /* Each row gives a seek and the frame it must land on. Times between frames round down: 250 ms
       is 5512.5 frames and lands on 5512, 1750 ms is 38587.5 and lands on 38587. The last rows
       then step back a single frame and repeat the same position. */
    static const struct {
        GstFormat format;
        gint64 position;
        guint64 frame;
    } seeks[] = {
        {GST_FORMAT_TIME, 2500 * GST_MSECOND, 55125}, {GST_FORMAT_TIME, 250 * GST_MSECOND, 5512},
        {GST_FORMAT_DEFAULT, 40001, 40001},           {GST_FORMAT_DEFAULT, 0, 0},
        {GST_FORMAT_DEFAULT, 66900, 66900},           {GST_FORMAT_TIME, 1750 * GST_MSECOND, 38587},
        {GST_FORMAT_DEFAULT, 38586, 38586},           {GST_FORMAT_DEFAULT, 38586, 38586},
    };
    GstAppSink* sink;
    GstElement* pipeline = make_pipeline(&stream, FALSE, &sink);
    preroll(pipeline);
    for (gsize i = 0; i < G_N_ELEMENTS(seeks); ++i) {
        fail_unless(seek(pipeline, seeks[i].format, kFlushAccurate, seeks[i].position, -1), "seek %u", (guint)i);
        check_preroll(&stream, pipeline, sink, seeks[i].frame);
    }
    /* Starts at the landing frame of the table's last row, so the two change together. */
    play_to(&stream, pipeline, sink, 38586, stream.frames);
    /* And once more after the end. */
    fail_unless(seek(pipeline, GST_FORMAT_TIME, kFlushAccurate, 100 * GST_MSECOND, -1));
    /* The pipeline is still PLAYING and had reached its end; the flush clears that and brings a
       fresh preroll buffer. 100 ms is frame 2205. */
    check_preroll(&stream, pipeline, sink, 2205);
    stop_pipeline(pipeline, sink);
    free_stream(&stream);
}
GST_END_TEST;

GST_START_TEST(test_accurate_seek_between_samples) {
    /* 0.123456789 s lies in frame 5444 at 44100 Hz; 0.2 s is frame 8820's
       start, so the segment ends before it. */
    Stream stream = load_stream("stereo-44100");
    GstAppSink* sink;
    GstElement* pipeline = make_pipeline(&stream, FALSE, &sink);
    preroll(pipeline);
    /* 0.123456789 s times 44100 is 5444.44, and the landing is on the frame that contains the
       time, not the next one. */
    fail_unless(seek(pipeline, GST_FORMAT_TIME, kFlushAccurate, 123456789, 200 * GST_MSECOND));
    check_preroll(&stream, pipeline, sink, 5444);
    play_to(&stream, pipeline, sink, 5444, 8820);
    stop_pipeline(pipeline, sink);
    free_stream(&stream);
}
GST_END_TEST;

GST_START_TEST(test_refused_seeks) {
    /* Seeks that name no range of the stream are refused, each without a
       critical warning (the check library fails on one); those that
       flushed leave the stream going on, in a new time segment. */
    Stream stream = load_stream("stereo-22050");
    /* The start and stop types are spelled out per row because the seek helper only sets absolute
       starts. The rows cover ranges that run backward, a negative start, a start far past its
       stop, starts counted from the end, and a byte position. */
    static const struct {
        GstFormat format;
        GstSeekType start_type;
        gint64 start;
        GstSeekType stop_type;
        gint64 stop;
    } seeks[] = {
        {GST_FORMAT_TIME, GST_SEEK_TYPE_SET, 2 * GST_SECOND, GST_SEEK_TYPE_SET, GST_SECOND},
        {GST_FORMAT_TIME, GST_SEEK_TYPE_SET, -GST_SECOND, GST_SEEK_TYPE_SET, GST_SECOND},
        {GST_FORMAT_TIME, GST_SEEK_TYPE_END, -GST_SECOND, GST_SEEK_TYPE_SET, 0},
        {GST_FORMAT_TIME, GST_SEEK_TYPE_SET, G_MAXINT64, GST_SEEK_TYPE_SET, 5},
        {GST_FORMAT_DEFAULT, GST_SEEK_TYPE_SET, 5000, GST_SEEK_TYPE_SET, 4000},
        {GST_FORMAT_DEFAULT, GST_SEEK_TYPE_END, -100, GST_SEEK_TYPE_NONE, -1},
        {GST_FORMAT_BYTES, GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, -1},
    };
    GstAppSink* sink;
    GstElement* pipeline = make_pipeline(&stream, FALSE, &sink);
    preroll(pipeline);
    for (gsize i = 0; i < G_N_ELEMENTS(seeks); ++i) {
        fail_if(gst_element_seek(pipeline, 1.0, seeks[i].format, GST_SEEK_FLAG_FLUSH, seeks[i].start_type,
                                 seeks[i].start, seeks[i].stop_type, seeks[i].stop),
                "seek %u was taken", (guint)i);
    }
    fail_if(gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE);
    GstSample* sample;
    guint buffers = 0;
    while ((sample = gst_app_sink_pull_sample(sink)) != NULL) {
        const GstSegment* segment = gst_sample_get_segment(sample);
        fail_unless(segment != NULL && segment->format == GST_FORMAT_TIME, "a buffer outside a time segment");
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        /* Where playback continues is left open, so each buffer is checked against the position it
           claims for itself: its samples and times must still match that offset. */
        check_buffer(&stream, buffer, GST_BUFFER_OFFSET(buffer));
        gst_sample_unref(sample);
        ++buffers;
    }
    fail_unless(gst_app_sink_is_eos(sink) && buffers > 0);
    stop_pipeline(pipeline, sink);
    free_stream(&stream);
}
GST_END_TEST;

/* Waits for a message of one of the types; NULL after 10 s. */
static GstMessage* wait_message(GstElement* pipeline, GstMessageType types) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, types);
    gst_object_unref(bus);
    return message;
}

/* Takes buffers until `end`, without waiting for EOS. */
static void take_to(const Stream* stream, GstAppSink* sink, guint64 frame, guint64 end) {
    while (frame < end) {
        GstSample* sample = gst_app_sink_try_pull_sample(sink, 10 * GST_SECOND);
        fail_unless(sample != NULL, "no buffer at frame %" G_GUINT64_FORMAT, frame);
        frame += check_buffer(stream, gst_sample_get_buffer(sample), frame);
        gst_sample_unref(sample);
    }
    fail_unless_equals_uint64(frame, end);
}

GST_START_TEST(test_segment_seek) {
    /* A segment seek ends in a segment-done message, not EOS; a looping
       player's next (non-flushing) segment seek follows it seamlessly. */
    Stream stream = load_stream("mono-8000");
    GstAppSink* sink;
    GstElement* pipeline = make_pipeline(&stream, FALSE, &sink);
    preroll(pipeline);
    fail_unless(seek(pipeline, GST_FORMAT_DEFAULT, GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT, 1000, 9000));
    check_preroll(&stream, pipeline, sink, 1000);
    fail_if(gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE);
    take_to(&stream, sink, 1000, 9000);
    /* The buffers are taken first, as the full sink would otherwise hold the decoder back from
       finishing the segment. EOS and errors are in the filter so that a wrong ending fails at once
       and not after the timeout. */
    GstMessage* done = wait_message(pipeline, GST_MESSAGE_SEGMENT_DONE | GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    fail_unless(done != NULL && GST_MESSAGE_TYPE(done) == GST_MESSAGE_SEGMENT_DONE);
    GstFormat format;
    gint64 position;
    gst_message_parse_segment_done(done, &format, &position);
    fail_unless_equals_int(format, GST_FORMAT_TIME);
    /* The seek was given in frames, but the position is reported in time: frame 9000 at 8000 Hz is
       1.125 s. */
    fail_unless_equals_int64(position, (gint64)frame_time(&stream, 9000));
    gst_message_unref(done);

    /* Without a flush there is no new preroll to check, so buffers are taken directly. 700 frames
       are 87.5 ms, and the first buffer must start at frame 0 again. */
    fail_unless(seek(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_SEGMENT, 0, (gint64)frame_time(&stream, 700)));
    take_to(&stream, sink, 0, 700);
    done = wait_message(pipeline, GST_MESSAGE_SEGMENT_DONE | GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    fail_unless(done != NULL && GST_MESSAGE_TYPE(done) == GST_MESSAGE_SEGMENT_DONE);
    gst_message_unref(done);
    fail_if(gst_app_sink_is_eos(sink));
    stop_pipeline(pipeline, sink);
    free_stream(&stream);
}
GST_END_TEST;

GST_START_TEST(test_queries_and_tags) {
    Stream stream = load_stream("stereo-22050-sfad");
    GstAppSink* sink;
    GstElement* pipeline = make_pipeline(&stream, FALSE, &sink);
    preroll(pipeline);
    gint64 value = 0;
    fail_unless(gst_element_query_duration(pipeline, GST_FORMAT_TIME, &value));
    fail_unless_equals_int64(value, (gint64)frame_time(&stream, stream.frames));
    fail_unless(gst_element_query_duration(pipeline, GST_FORMAT_DEFAULT, &value));
    fail_unless_equals_int64(value, (gint64)stream.frames);

    GstQuery* query = gst_query_new_seeking(GST_FORMAT_TIME);
    fail_unless(gst_element_query(pipeline, query));
    gboolean seekable = FALSE;
    /* Starting from -1 makes an answer that leaves the range unset fail the comparisons below. */
    gint64 start = -1, end = -1;
    gst_query_parse_seeking(query, NULL, &seekable, &start, &end);
    fail_unless(seekable);
    fail_unless_equals_int64(start, 0);
    fail_unless_equals_int64(end, (gint64)frame_time(&stream, stream.frames));
    gst_query_unref(query);

    fail_unless(seek(pipeline, GST_FORMAT_TIME, kFlushAccurate, 500 * GST_MSECOND, -1));
    check_preroll(&stream, pipeline, sink, 11025);
    fail_unless(gst_element_query_position(pipeline, GST_FORMAT_TIME, &value));
    /* An exact match is possible because frame 11025 at 22050 Hz starts at 500 ms with no
       rounding. */
    fail_unless_equals_int64(value, 500 * GST_MSECOND);

    /* The stream's tags came on the bus while it prerolled. */
    GstBus* bus = gst_element_get_bus(pipeline);
    gboolean container = FALSE, codec = FALSE, duration = FALSE;
    GstMessage* message;
    /* Tags may be spread over several messages, so each flag gathers its result with |= over all
       of them. The pop does not wait; it takes what is already on the bus. */
    while ((message = gst_bus_pop_filtered(bus, GST_MESSAGE_TAG)) != NULL) {
        GstTagList* tags = NULL;
        gst_message_parse_tag(message, &tags);
        gchar* text = NULL;
        if (gst_tag_list_get_string(tags, GST_TAG_CONTAINER_FORMAT, &text)) container |= strcmp(text, "ACM") == 0;
        g_free(text);
        /* Cleared after the free, since the next lookup leaves it untouched when the tag is absent
           and it is freed again below. */
        text = NULL;
        if (gst_tag_list_get_string(tags, GST_TAG_AUDIO_CODEC, &text)) codec |= strcmp(text, "ACM") == 0;
        g_free(text);
        guint64 length = 0;
        if (gst_tag_list_get_uint64(tags, GST_TAG_DURATION, &length)) {
            duration |= length == frame_time(&stream, stream.frames);
        }
        gst_tag_list_unref(tags);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    fail_unless(container && codec && duration, "tags: container %d, codec %d, duration %d", container, codec,
                duration);
    stop_pipeline(pipeline, sink);
    free_stream(&stream);
}
GST_END_TEST;

GST_START_TEST(test_push_mode) {
    /* Behind a queue the decoder is pushed to: it plays from the start,
       says it cannot seek and refuses seeks. */
    Stream stream = load_stream("mono-11025-sfad");
    GstAppSink* sink;
    GstElement* pipeline = make_pipeline(&stream, TRUE, &sink);
    preroll(pipeline);
    GstQuery* query = gst_query_new_seeking(GST_FORMAT_TIME);
    /* Begins as TRUE, so a query that nobody answers fails the test just as a wrong answer would. */
    gboolean seekable = TRUE;
    if (gst_element_query(pipeline, query)) gst_query_parse_seeking(query, NULL, &seekable, NULL, NULL);
    fail_if(seekable);
    gst_query_unref(query);
    fail_if(seek(pipeline, GST_FORMAT_TIME, kFlushAccurate, GST_SECOND, -1));
    gint64 value = 0;
    /* The total length is still expected to be known in push mode, although seeking is not
       possible. */
    fail_unless(gst_element_query_duration(pipeline, GST_FORMAT_DEFAULT, &value));
    fail_unless_equals_int64(value, (gint64)stream.frames);
    /* Playing from frame 0 also shows that the refused seek, which asked for a flush, lost no
       data. */
    play_to(&stream, pipeline, sink, 0, stream.frames);
    stop_pipeline(pipeline, sink);
    free_stream(&stream);
}
GST_END_TEST;

GST_START_TEST(test_stop_while_waiting) {
    /* Push mode with the decoder waiting for bytes: going down to NULL ends
       its task at once. */
    Stream stream = load_stream("stereo-22050");
    GError* error = NULL;
    GstElement* pipeline = gst_parse_launch("appsrc name=source ! dravixdec ! fakesink", &error);
    fail_unless(pipeline != NULL && error == NULL);
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    gchar* bytes = NULL;
    gsize size = 0;
    fail_unless(g_file_get_contents(stream.path, &bytes, &size, NULL));
    /* The header and a little more: the decoder opens and waits. */
    fail_unless_equals_int(gst_app_src_push_buffer(GST_APP_SRC(source), gst_buffer_new_memdup(bytes, 100)),
                           GST_FLOW_OK);
    g_free(bytes);
    fail_if(gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE);
    /* Gives the streaming thread time to use up the bytes and block. The change to NULL below has
       to wake and join that thread; if it could not, the call would not return. */
    g_usleep(200 * 1000);
    fail_unless_equals_int(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    free_stream(&stream);
}
GST_END_TEST;

GST_START_TEST(test_damaged_stream) {
    /* Block 59 of the stream (frames 60416 on, 2.73995 s) stops on a bad code: a seek
       past it gives the library's silence and one warning that names the
       block, and reading over it again after a backward seek posts no
       second one. */
    Stream stream = load_stream("damaged");
    GstAppSink* sink;
    GstElement* pipeline = make_pipeline(&stream, FALSE, &sink);
    preroll(pipeline);
    /* Frame 65000 lies 4584 frames after the damaged block's start, so the decoder has to get past
       the block to deliver it. */
    fail_unless(seek(pipeline, GST_FORMAT_DEFAULT, GST_SEEK_FLAG_FLUSH, 65000, -1));
    check_preroll(&stream, pipeline, sink, 65000);
    fail_unless(seek(pipeline, GST_FORMAT_DEFAULT, GST_SEEK_FLAG_FLUSH, 4000, -1));
    check_preroll(&stream, pipeline, sink, 4000);
    /* Reads through the damaged block a second time, and the frame count up to the end must still
       be complete. */
    play_to(&stream, pipeline, sink, 4000, stream.frames);
    GstBus* bus = gst_element_get_bus(pipeline);
    guint warnings = 0;
    GstMessage* message;
    while ((message = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) != NULL) {
        GError* error = NULL;
        gst_message_parse_warning(message, &error, NULL);
        /* Block 59 starts at frame 60416, which is 2.73995 s at 22050 Hz and is shown rounded to
           milliseconds as 0:02.740. */
        fail_unless(strstr(error->message, "block 59 (at 0:02.740)") != NULL, "warning: %s", error->message);
        fail_unless(error->domain == GST_STREAM_ERROR);
        g_error_free(error);
        gst_message_unref(message);
        ++warnings;
    }
    gst_object_unref(bus);
    fail_unless_equals_int(warnings, 1);
    stop_pipeline(pipeline, sink);
    free_stream(&stream);
}
GST_END_TEST;

/* A test runs only if it is added to one of the cases here. */
static Suite* dravixdec_suite(void) {
    Suite* suite = suite_create("dravixdec");
    TCase* seeks = tcase_create("seeks");
    tcase_add_test(seeks, test_time_seek);
    tcase_add_test(seeks, test_sample_seek);
    tcase_add_test(seeks, test_repeated_and_backward_seeks);
    tcase_add_test(seeks, test_accurate_seek_between_samples);
    tcase_add_test(seeks, test_segment_seek);
    tcase_add_test(seeks, test_refused_seeks);
    suite_add_tcase(suite, seeks);
    TCase* stream = tcase_create("stream");
    tcase_add_test(stream, test_queries_and_tags);
    tcase_add_test(stream, test_push_mode);
    tcase_add_test(stream, test_stop_while_waiting);
    tcase_add_test(stream, test_damaged_stream);
    suite_add_tcase(suite, stream);
    return suite;
}

/* The macro builds the name of the suite function from its argument, so dravixdec here and
   dravixdec_suite above have to keep matching. */
GST_CHECK_MAIN(dravixdec);
