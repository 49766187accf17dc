/*
 * lv2render: plays a mono buffer through one LV2 plug-in, offline and
 * deterministically, and writes the result.
 *
 *   lv2render [options] PLUGIN-URI
 *     -i FILE        input: .wav (16/24/32-bit PCM or 32-bit float, mono) or
 *                    raw little-endian float32 (any other name)
 *     -o FILE        output: .wav (32-bit float, mono) or raw float32
 *     -c SYM=VALUE   set an input control port by its symbol (repeatable);
 *                    every other input control keeps its default
 *     -r RATE        sample rate in Hz (default 48000)
 *     -b FRAMES      block length (default 256); every run() call gets
 *                    exactly this many frames, the last block is padded
 *                    with silence and the padding dropped from the output
 *     -p FRAMES      pre-roll: this many frames of silence are played first
 *                    and their output discarded, so filters, bias networks
 *                    and scheduled work settle before the signal starts
 *     -l             only list the plug-in's ports and the values it would use
 *
 * Every control port is printed to stderr with the value used (inputs) or
 * read after the last block (outputs), then the audio is rendered.
 *
 * Host features: urid:map and urid:unmap, options (sample rate, nominal,
 * minimum and maximum block length), buf-size bounded/fixed/power-of-2
 * block length, and worker:schedule.  Scheduled work runs synchronously
 * inside the schedule call on the run thread; the responses it produces are
 * handed back through work_response() right after run() returns, followed
 * by end_run().  Atom sequence inputs receive an empty sequence each block;
 * atom outputs get a buffer of ATOM_CAPACITY bytes whose contents are
 * ignored.  Audio inputs beyond the first and audio outputs beyond the first
 * are connected to silence and a scratch buffer.
 *
 * Exit status: 0 on success, 1 on a usage, file or plug-in error.
 */

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
/* This is defined only where the SSE control register is available, so the denormal setting below
   is made only there. */
#define HAVE_MXCSR 1
#endif

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

/* ATOM_CAPACITY is the size in bytes of each atom port's buffer, and the URI table holds MAX_URIDS
   entries. At most MAX_RESPONSES worker responses, each of up to MAX_RESPONSE_BYTES, wait between
   one run() and the next. */
enum { ATOM_CAPACITY = 65536, MAX_URIDS = 4096, MAX_RESPONSES = 256, MAX_RESPONSE_BYTES = 65536 };

/* Prints one formatted line with a single string argument and ends the program with status 1, so
   every error path shares the documented exit code. */
static void die(const char* fmt, const char* arg)
{
    fprintf(stderr, "lv2render: ");
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    exit(1);
}

static void* xcalloc(size_t n, size_t size)
{
    /* Zero counts are raised to 1 so calloc gets a real size; in list mode the output buffer is
       requested for 0 frames and still gets a valid pointer. */
    void* p = calloc(n ? n : 1, size ? size : 1);
    if (!p)
        die("%s", "out of memory");
    return p;
}

/* ---- URID map: a plain table, ids start at 1 in order of first use ---- */

static char* uris[MAX_URIDS];
/* Number of URIs mapped so far; entry i holds the URI whose id is i + 1. */
static uint32_t uri_count;

/* The search is linear, so mapping the same URI twice returns the same id. Ids are the table index
   plus one, which keeps 0 free to mean "no id". */
static LV2_URID map_uri(LV2_URID_Map_Handle handle, const char* uri)
{
    (void)handle;
    for (uint32_t i = 0; i < uri_count; ++i)
        if (strcmp(uris[i], uri) == 0)
            return i + 1;
    if (uri_count == MAX_URIDS)
        return 0; /* the plug-in sees "no id", as the URID spec allows */
    uris[uri_count] = strdup(uri);
    return ++uri_count;
}

static const char* unmap_uri(LV2_URID_Unmap_Handle handle, LV2_URID urid)
{
    (void)handle;
    /* Ids outside 1..uri_count, including 0, unmap to NULL. */
    return (urid >= 1 && urid <= uri_count) ? uris[urid - 1] : NULL;
}

/* ---- worker: work runs at once, responses are queued until after run() ---- */

typedef struct {
    const LV2_Worker_Interface* iface;
    LV2_Handle handle;
    /* Responses queued since the last delivery; deliver_responses resets it to 0. */
    uint32_t count;
    uint32_t sizes[MAX_RESPONSES];
    unsigned char* data[MAX_RESPONSES];
    /* Total schedule calls that reached the plug-in's work(), printed in the report as
       worker_jobs. */
    unsigned long jobs;
} Worker;

static LV2_Worker_Status respond(LV2_Worker_Respond_Handle h, uint32_t size, const void* data)
{
    Worker* w = (Worker*)h;
    /* A full queue or an oversized response is refused with no-space, and the plug-in's work()
       receives that status. */
    if (w->count == MAX_RESPONSES || size > MAX_RESPONSE_BYTES)
        return LV2_WORKER_ERR_NO_SPACE;
    /* The bytes are copied because the response data belongs to the plug-in and must not be relied
       on after this call returns. */
    w->data[w->count] = xcalloc(1, size);
    memcpy(w->data[w->count], data, size);
    w->sizes[w->count++] = size;
    return LV2_WORKER_SUCCESS;
}

static LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle h, uint32_t size, const void* data)
{
    Worker* w = (Worker*)h;
    /* A plug-in that offers no worker interface, or one without work(), gets an error instead of a
       call through a null pointer. */
    if (!w->iface || !w->iface->work)
        return LV2_WORKER_ERR_UNKNOWN;
    ++w->jobs;
    /* work() runs here, synchronously on the run thread, and its responses land in this Worker
       through respond. */
    return w->iface->work(w->handle, respond, w, size, data);
}

/* Called after every run(): it hands each queued response to work_response in the order produced,
   frees the copies, then calls end_run even when nothing was queued. */
static void deliver_responses(Worker* w)
{
    if (!w->iface)
        return;
    for (uint32_t i = 0; i < w->count; ++i) {
        if (w->iface->work_response)
            w->iface->work_response(w->handle, w->sizes[i], w->data[i]);
        free(w->data[i]);
    }
    w->count = 0;
    if (w->iface->end_run)
        w->iface->end_run(w->handle);
}

/* ---- audio files ---- */

static uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }

/* The match is case-insensitive, so ".WAV" and ".Wav" also select the WAV format. */
static int ends_with(const char* s, const char* suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

static unsigned char* slurp(const char* path, size_t* size)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        die("cannot open %s", path);
    /* The buffer starts at 1 MiB and doubles whenever it is full, so a file of n bytes takes about
       log2(n / 1 MiB) reallocations. */
    size_t cap = 1 << 20, n = 0;
    unsigned char* buf = xcalloc(cap, 1);
    for (;;) {
        if (n == cap) {
            cap *= 2;
            buf = realloc(buf, cap);
            if (!buf)
                die("%s", "out of memory");
        }
        size_t got = fread(buf + n, 1, cap - n, f);
        /* fread returns 0 both at end of file and on an error, and ferror below tells the two
           apart. */
        if (got == 0)
            break;
        n += got;
    }
    if (ferror(f))
        die("cannot read %s", path);
    fclose(f);
    *size = n;
    return buf;
}

/* Reads a mono WAV or raw float32 file; returns the samples and their count. */
static float* read_audio(const char* path, size_t* frames, uint32_t* wav_rate)
{
    size_t size;
    unsigned char* b = slurp(path, &size);
    float* out;
    *wav_rate = 0;
    /* wav_rate stays 0 for raw input, which tells the caller there is no file rate to check. Raw
       input must be whole float32 samples, so a 10-byte file is refused. */
    if (!ends_with(path, ".wav")) {
        if (size % 4)
            die("%s: raw float32 input must be a multiple of 4 bytes", path);
        *frames = size / 4;
        out = xcalloc(*frames, sizeof(float));
        for (size_t i = 0; i < *frames; ++i) {
            uint32_t u = le32(b + 4 * i);
            memcpy(&out[i], &u, 4);
        }
        free(b);
        return out;
    }
    if (size < 12 || memcmp(b, "RIFF", 4) || memcmp(b + 8, "WAVE", 4))
        die("%s: not a RIFF WAVE file", path);
    uint16_t format = 0, channels = 0, bits = 0;
    const unsigned char* data = NULL;
    size_t data_size = 0;
    /* Walks the chunks after the 12-byte RIFF header. Each chunk has a 4-byte id and a 4-byte
       length; unknown chunks are skipped, and a repeated fmt or data chunk overrides the earlier
       one. */
    for (size_t pos = 12; pos + 8 <= size;) {
        uint32_t len = le32(b + pos + 4);
        const unsigned char* body = b + pos + 8;
        /* A length running past the end of the file is cut to what remains, so a truncated data
           chunk still yields its samples. */
        if (len > size - pos - 8)
            len = (uint32_t)(size - pos - 8);
        if (!memcmp(b + pos, "fmt ", 4) && len >= 16) {
            format = le16(body);
            channels = le16(body + 2);
            *wav_rate = le32(body + 4);
            bits = le16(body + 14);
            /* For the extensible format, the first word of the sub-format GUID holds the plain
               format code: 1 for PCM or 3 for float. */
            if (format == 0xFFFE && len >= 26)
                format = le16(body + 24); /* WAVE_FORMAT_EXTENSIBLE: the sub-format's first word */
        } else if (!memcmp(b + pos, "data", 4)) {
            data = body;
            data_size = len;
        }
        /* A chunk body of odd length is followed by one pad byte. */
        pos += 8 + len + (len & 1);
    }
    if (!data || !format)
        die("%s: no fmt or data chunk", path);
    if (channels != 1)
        die("%s: only mono WAV files are read", path);
    int pcm = format == 1 && (bits == 16 || bits == 24 || bits == 32);
    int flt = format == 3 && bits == 32;
    if (!pcm && !flt)
        die("%s: only 16/24/32-bit PCM or 32-bit float WAV files are read", path);
    /* The integer division drops any partial sample at the end of the data chunk. */
    size_t bytes = bits / 8;
    *frames = data_size / bytes;
    out = xcalloc(*frames, sizeof(float));
    for (size_t i = 0; i < *frames; ++i) {
        const unsigned char* p = data + i * bytes;
        if (flt) {
            uint32_t u = le32(p);
            memcpy(&out[i], &u, 4);
        } else if (bits == 16) {
            /* Signed 16-bit values are divided by 32768, so -32768 maps to -1.0 and 32767 to about
               0.99997. */
            out[i] = (float)(int16_t)le16(p) / 32768.0f;
        } else if (bits == 24) {
            /* The three bytes go into the top of a 32-bit word, and shifting back down by 8 copies
               the sign bit: bytes 00 00 80 give -8388608, which becomes -1.0. */
            int32_t v = (int32_t)((uint32_t)p[0] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 24) >> 8;
            out[i] = (float)((double)v / 8388608.0);
        } else {
            out[i] = (float)((double)(int32_t)le32(p) / 2147483648.0);
        }
    }
    free(b);
    return out;
}

static void put32(FILE* f, uint32_t v)
{
    unsigned char p[4] = {v & 255, v >> 8 & 255, v >> 16 & 255, v >> 24};
    fwrite(p, 1, 4, f);
}

static void put16(FILE* f, uint16_t v)
{
    unsigned char p[2] = {v & 255, v >> 8};
    fwrite(p, 1, 2, f);
}

/* Writes raw little-endian float32, or a mono 32-bit float WAV (with the fact chunk non-PCM data needs). */
static void write_audio(const char* path, const float* x, size_t frames, uint32_t rate)
{
    FILE* f = fopen(path, "wb");
    if (!f)
        die("cannot create %s", path);
    if (ends_with(path, ".wav")) {
        uint32_t data_bytes = (uint32_t)(frames * 4);
        fwrite("RIFF", 1, 4, f);
        /* The RIFF size counts everything after itself: "WAVE" (4), the fmt chunk (8 + 18), the
           fact chunk (8 + 4) and the data chunk. For example, 1000 frames give 4 + 26 + 12 + 4008
           = 4050. */
        put32(f, 4 + (8 + 18) + (8 + 4) + (8 + data_bytes));
        fwrite("WAVEfmt ", 1, 8, f);
        /* The fmt body is 18 bytes: format 3, one channel, the rate, rate * 4 bytes per second,
           4-byte frames, 32 bits per sample, and a zero extension size. */
        put32(f, 18);
        put16(f, 3); /* WAVE_FORMAT_IEEE_FLOAT */
        put16(f, 1);
        put32(f, rate);
        put32(f, rate * 4);
        put16(f, 4);
        put16(f, 32);
        put16(f, 0);
        fwrite("fact", 1, 4, f);
        put32(f, 4);
        put32(f, (uint32_t)frames);
        fwrite("data", 1, 4, f);
        put32(f, data_bytes);
    }
    /* Samples are written as their raw float bits, the same way for WAV and raw output. */
    for (size_t i = 0; i < frames; ++i) {
        uint32_t u;
        memcpy(&u, &x[i], 4);
        put32(f, u);
    }
    /* fclose also flushes buffered writes, so a write failure such as a full disk is caught here. */
    if (fclose(f) != 0)
        die("cannot write %s", path);
}

/* ---- the host ---- */

typedef enum { PORT_CONTROL_IN, PORT_CONTROL_OUT, PORT_AUDIO_IN, PORT_AUDIO_OUT, PORT_ATOM_IN, PORT_ATOM_OUT } PortKind;

typedef struct {
    PortKind kind;
    const char* symbol;
    /* value is the storage the plug-in's control port is connected to, so inputs are read from it
       and outputs are written into it. min, max and def come from lilv and may be NaN. */
    float value, min, max, def;
    /* Marks a value given with -c; the report shows it as " set". */
    int set_by_user;
    float* audio;
    LV2_Atom_Sequence* atom;
} Port;

static void usage(void)
{
    fprintf(stderr,
            "usage: lv2render [-i IN] [-o OUT] [-c SYM=VALUE]... [-r RATE] [-b FRAMES] [-p FRAMES] [-l] URI\n");
    exit(1);
}

/* Accepts only a whole decimal number; trailing characters, an overflow reported through errno, or
   a value outside lo..hi are fatal. */
static long parse_long(const char* s, long lo, long hi, const char* what)
{
    char* end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || *end || v < lo || v > hi)
        die("bad %s", what);
    return v;
}

int main(int argc, char** argv)
{
    const char *in_path = NULL, *out_path = NULL, *uri = NULL;
    const char* sets[512];
    int nsets = 0, list_only = 0;
    long rate = 48000, block = 256, preroll = 0;
    /* An option that takes a value matches only when a value follows it; otherwise it ends in the
       usage message, as does any unknown option or a second URI. Once 512 -c settings are stored,
       a further -c also ends there. */
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!strcmp(a, "-l"))
            list_only = 1;
        else if (i + 1 < argc && !strcmp(a, "-i"))
            in_path = argv[++i];
        else if (i + 1 < argc && !strcmp(a, "-o"))
            out_path = argv[++i];
        else if (i + 1 < argc && !strcmp(a, "-c") && nsets < 512)
            sets[nsets++] = argv[++i];
        else if (i + 1 < argc && !strcmp(a, "-r"))
            rate = parse_long(argv[++i], 8000, 768000, "sample rate");
        else if (i + 1 < argc && !strcmp(a, "-b"))
            block = parse_long(argv[++i], 1, 1 << 16, "block length");
        else if (i + 1 < argc && !strcmp(a, "-p"))
            preroll = parse_long(argv[++i], 0, 1L << 30, "pre-roll");
        else if (a[0] == '-' || uri)
            usage();
        else
            uri = a;
    }
    /* Listing needs only the URI; rendering also needs the input and output paths. */
    if (!uri || (!list_only && (!in_path || !out_path)))
        usage();

#ifdef HAVE_MXCSR
    /* Flush denormals to zero, as audio hosts do on their processing threads. */
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif

    LilvWorld* world = lilv_world_new();
    /* Loads every installed LV2 bundle that lilv finds, so the plug-in is looked up among all of
       them. */
    lilv_world_load_all(world);
    LilvNode* uri_node = lilv_new_uri(world, uri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri_node);
    if (!plugin)
        die("no such plug-in: %s", uri);

    LilvNode* n_input = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* n_output = lilv_new_uri(world, LV2_CORE__OutputPort);
    LilvNode* n_control = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode* n_audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* n_atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
    LilvNode* n_optional = lilv_new_uri(world, LV2_CORE__connectionOptional);

    /* Features this host offers; a plug-in that requires anything else is refused. */
    static LV2_URID_Map map = {NULL, map_uri};
    static LV2_URID_Unmap unmap = {NULL, unmap_uri};
    /* Static storage starts the worker with no interface, no queued responses and no jobs;
       schedule passes the plug-in a pointer to it. */
    static Worker worker;
    static LV2_Worker_Schedule schedule = {&worker, schedule_work};
    /* The minimum and maximum block lengths both equal -b, because every run() gets exactly that
       many frames. */
    int32_t block_i = (int32_t)block, min_block_i = (int32_t)block;
    float rate_f = (float)rate;
    LV2_URID atom_int = map_uri(NULL, LV2_ATOM__Int), atom_float = map_uri(NULL, LV2_ATOM__Float);
    LV2_Options_Option options[] = {
        {LV2_OPTIONS_INSTANCE, 0, map_uri(NULL, LV2_PARAMETERS__sampleRate), sizeof(float), atom_float, &rate_f},
        {LV2_OPTIONS_INSTANCE, 0, map_uri(NULL, LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), atom_int, &block_i},
        {LV2_OPTIONS_INSTANCE, 0, map_uri(NULL, LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), atom_int, &block_i},
        {LV2_OPTIONS_INSTANCE, 0, map_uri(NULL, LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), atom_int, &min_block_i},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, NULL},
    };
    LV2_Feature f_map = {LV2_URID__map, &map};
    LV2_Feature f_unmap = {LV2_URID__unmap, &unmap};
    LV2_Feature f_options = {LV2_OPTIONS__options, options};
    LV2_Feature f_schedule = {LV2_WORKER__schedule, &schedule};
    LV2_Feature f_bounded = {LV2_BUF_SIZE__boundedBlockLength, NULL};
    LV2_Feature f_fixed = {LV2_BUF_SIZE__fixedBlockLength, NULL};
    LV2_Feature f_pow2 = {LV2_BUF_SIZE__powerOf2BlockLength, NULL};
    /* A number is a power of two when clearing its lowest set bit leaves zero: 256 & 255 is 0, but
       384 & 383 is 256, so a block of 384 omits the power-of-2 feature. */
    int pow2 = (block & (block - 1)) == 0;
    /* When pow2 is false, its slot is NULL and ends the list there; this drops nothing because it
       is the last feature. */
    const LV2_Feature* features[] = {&f_map, &f_unmap, &f_options, &f_schedule, &f_bounded, &f_fixed,
                                     pow2 ? &f_pow2 : NULL, NULL};

    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    LILV_FOREACH (nodes, it, required) {
        const char* req = lilv_node_as_uri(lilv_nodes_get(required, it));
        /* hardRTCapable and isLive ask nothing of the host, so they are accepted alongside the
           features offered. */
        int ok = !strcmp(req, LV2_CORE__hardRTCapable) || !strcmp(req, LV2_CORE__isLive);
        for (int k = 0; features[k]; ++k)
            ok |= !strcmp(req, features[k]->URI);
        if (!ok)
            die("the plug-in requires a feature this host lacks: %s", req);
    }
    lilv_nodes_free(required);

    uint32_t nports = lilv_plugin_get_num_ports(plugin);
    Port* ports = xcalloc(nports, sizeof(Port));
    float *mins = xcalloc(nports, sizeof(float)), *maxs = xcalloc(nports, sizeof(float)),
          *defs = xcalloc(nports, sizeof(float));
    /* lilv fills in NaN for any range value a port does not declare. */
    lilv_plugin_get_port_ranges_float(plugin, mins, maxs, defs);
    int audio_in = -1, audio_out = -1;
    for (uint32_t p = 0; p < nports; ++p) {
        const LilvPort* lp = lilv_plugin_get_port_by_index(plugin, p);
        Port* port = &ports[p];
        port->symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, lp));
        int is_in = lilv_port_is_a(plugin, lp, n_input), is_out = lilv_port_is_a(plugin, lp, n_output);
        if (lilv_port_is_a(plugin, lp, n_control)) {
            port->kind = is_in ? PORT_CONTROL_IN : PORT_CONTROL_OUT;
            port->min = mins[p];
            port->max = maxs[p];
            port->def = defs[p];
            /* The starting value is the default if there is one, else the minimum, else 0. */
            port->value = isnan(defs[p]) ? (isnan(mins[p]) ? 0.0f : mins[p]) : defs[p];
        } else if (lilv_port_is_a(plugin, lp, n_audio)) {
            port->kind = is_in ? PORT_AUDIO_IN : PORT_AUDIO_OUT;
            if (is_in && audio_in < 0)
                audio_in = (int)p;
            if (is_out && audio_out < 0)
                audio_out = (int)p;
        } else if (lilv_port_is_a(plugin, lp, n_atom)) {
            port->kind = is_in ? PORT_ATOM_IN : PORT_ATOM_OUT;
        } else if (!lilv_port_has_property(plugin, lp, n_optional)) {
            die("port %s has a type this host cannot connect", port->symbol);
        } else {
            /* A NULL symbol marks the port as skipped, so it is never connected, set or printed. */
            port->kind = PORT_CONTROL_OUT; /* optional and unknown: left unconnected below */
            port->symbol = NULL;
        }
        (void)is_out;
    }
    /* Only the first audio input and the first audio output carry the signal; a plug-in lacking
       either cannot be rendered. */
    if (audio_in < 0 || audio_out < 0)
        die("%s", "the plug-in needs at least one audio input and one audio output");

    for (int s = 0; s < nsets; ++s) {
        /* The '=' is overwritten with a terminator below, so sets[s] then holds only the symbol,
           which the lookup and the messages use. */
        char* eq = strchr(sets[s], '=');
        if (!eq)
            die("control setting without '=': %s", sets[s]);
        *eq = '\0';
        char* end;
        double v = strtod(eq + 1, &end);
        /* An empty value, trailing text, or an infinite or NaN value is fatal. */
        if (*end || eq[1] == '\0' || !isfinite(v))
            die("bad control value for %s", sets[s]);
        int found = 0;
        for (uint32_t p = 0; p < nports; ++p) {
            if (ports[p].kind == PORT_CONTROL_IN && ports[p].symbol && !strcmp(ports[p].symbol, sets[s])) {
                /* A value outside the port's range only produces a warning and is still applied. */
                if (v < ports[p].min || v > ports[p].max)
                    fprintf(stderr, "lv2render: warning: %s = %g is outside %g..%g\n", sets[s], v,
                            ports[p].min, ports[p].max);
                ports[p].value = (float)v;
                ports[p].set_by_user = 1;
                found = 1;
            }
        }
        if (!found)
            die("no input control port with symbol %s", sets[s]);
    }

    LilvInstance* inst = lilv_plugin_instantiate(plugin, (double)rate, features);
    if (!inst)
        die("cannot instantiate %s", uri);
    worker.handle = lilv_instance_get_handle(inst);
    /* This is NULL when the plug-in has no worker interface; schedule_work then returns an error
       and deliver_responses does nothing. */
    worker.iface = (const LV2_Worker_Interface*)lilv_instance_get_extension_data(inst, LV2_WORKER__interface);

    float* in_buf = xcalloc((size_t)block, sizeof(float));
    float* out_buf = xcalloc((size_t)block, sizeof(float));
    /* silence feeds every extra audio input and scratch receives every extra output, each shared
       among all such ports. */
    float* silence = xcalloc((size_t)block, sizeof(float));
    float* scratch = xcalloc((size_t)block, sizeof(float));
    LV2_URID seq_type = map_uri(NULL, LV2_ATOM__Sequence), chunk_type = map_uri(NULL, LV2_ATOM__Chunk);
    for (uint32_t p = 0; p < nports; ++p) {
        Port* port = &ports[p];
        if (!port->symbol)
            continue;
        switch (port->kind) {
        case PORT_CONTROL_IN:
        case PORT_CONTROL_OUT:
            /* Control ports point straight at value, so an output's final value is read from the
               same field for the report. */
            lilv_instance_connect_port(inst, p, &port->value);
            break;
        case PORT_AUDIO_IN:
            lilv_instance_connect_port(inst, p, (int)p == audio_in ? in_buf : silence);
            break;
        case PORT_AUDIO_OUT:
            lilv_instance_connect_port(inst, p, (int)p == audio_out ? out_buf : scratch);
            break;
        case PORT_ATOM_IN:
        case PORT_ATOM_OUT:
            /* Each atom port gets its own zeroed buffer of ATOM_CAPACITY bytes, whose header is
               rewritten before every run. */
            port->atom = xcalloc(1, ATOM_CAPACITY);
            lilv_instance_connect_port(inst, p, port->atom);
            break;
        }
    }

    size_t frames = 0;
    float* input = NULL;
    if (!list_only) {
        uint32_t wav_rate;
        input = read_audio(in_path, &frames, &wav_rate);
        /* Only WAV input has a rate to compare; raw input reports 0 and is taken to be at the -r
           rate. */
        if (wav_rate && wav_rate != (uint32_t)rate)
            die("%s: the WAV file's sample rate differs from -r", in_path);
    }
    /* In list mode frames is 0, so this buffer is never written. */
    float* output = xcalloc(frames, sizeof(float));

    /* The instance is activated in list mode too, so the reported output values come from an
       activated instance that ran no block. */
    lilv_instance_activate(inst);
    size_t total = (size_t)preroll + frames;
    /* The block count rounds up: a pre-roll of 1000 and 48000 frames at block 256 make 49000
       frames, so 192 blocks with 152 frames of padding. */
    size_t nblocks = (total + (size_t)block - 1) / (size_t)block;
    for (size_t k = 0; k < nblocks && !list_only; ++k) {
        size_t start = k * (size_t)block;
        for (long j = 0; j < block; ++j) {
            size_t t = start + (size_t)j;
            /* Each frame is silence during pre-roll, then an input sample, then silence again in
               the padding past total. */
            in_buf[j] = (t >= (size_t)preroll && t < total) ? input[t - (size_t)preroll] : 0.0f;
        }
        for (uint32_t p = 0; p < nports; ++p) {
            if (ports[p].kind == PORT_ATOM_IN && ports[p].atom) {
                /* Each input sequence is reset to an empty one every block: its size covers only
                   the body header, so it holds no events. */
                ports[p].atom->atom.type = seq_type;
                ports[p].atom->atom.size = sizeof(LV2_Atom_Sequence_Body);
                ports[p].atom->body.unit = 0;
                ports[p].atom->body.pad = 0;
            } else if (ports[p].kind == PORT_ATOM_OUT && ports[p].atom) {
                /* Each output is marked as a Chunk whose size is the free space, which tells the
                   plug-in how much it may write. */
                ports[p].atom->atom.type = chunk_type;
                ports[p].atom->atom.size = ATOM_CAPACITY - sizeof(LV2_Atom);
            }
        }
        lilv_instance_run(inst, (uint32_t)block);
        /* Responses produced during this run() reach the plug-in before the next block starts. */
        deliver_responses(&worker);
        for (long j = 0; j < block; ++j) {
            size_t t = start + (size_t)j;
            /* Pre-roll and padding frames are dropped, so the output has exactly the input's frame
               count. */
            if (t >= (size_t)preroll && t < total)
                output[t - (size_t)preroll] = out_buf[j];
        }
    }

    fprintf(stderr, "plugin %s\nsample_rate %ld\nblock %ld\npreroll %ld\nframes %zu\nworker_jobs %lu\n", uri, rate,
            block, preroll, frames, worker.jobs);
    for (uint32_t p = 0; p < nports; ++p) {
        Port* port = &ports[p];
        if (!port->symbol || (port->kind != PORT_CONTROL_IN && port->kind != PORT_CONTROL_OUT))
            continue;
        fprintf(stderr, "control %s %s %.9g min %.9g max %.9g default %.9g%s\n",
                port->kind == PORT_CONTROL_IN ? "in" : "out", port->symbol, port->value, port->min, port->max,
                port->def, port->set_by_user ? " set" : "");
    }

    /* The instance is deactivated before it is freed, the order LV2 instances require. */
    lilv_instance_deactivate(inst);
    lilv_instance_free(inst);
    if (!list_only) {
        size_t bad = 0;
        for (size_t i = 0; i < frames; ++i)
            bad += !isfinite(output[i]);
        /* Non-finite samples only produce a warning; the file is still written with them. */
        if (bad)
            fprintf(stderr, "lv2render: warning: %zu non-finite output samples\n", bad);
        write_audio(out_path, output, frames, (uint32_t)rate);
    }

    lilv_node_free(n_input);
    lilv_node_free(n_output);
    lilv_node_free(n_control);
    lilv_node_free(n_audio);
    lilv_node_free(n_atom);
    lilv_node_free(n_optional);
    lilv_node_free(uri_node);
    lilv_world_free(world);
    free(ports);
    free(mins);
    free(maxs);
    free(defs);
    free(in_buf);
    free(out_buf);
    free(silence);
    free(scratch);
    free(input);
    free(output);
    return 0;
}
