// Writes seed corpora for the fuzz targets from real content: Kodak photographs, cropped
// small with FFmpeg, coded by this project's own encoders at several layouts and rates.
// Usage: make_corpus TESTDATA_DIR OUT_DIR
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder_params.h"
#include "geometries.h"
#include "sorvane/sorvane.h"

namespace
{

// Set near the start of main; save, kodak and rtp_corpus build their paths from it, so it must be
// filled in before any of them runs.
std::string out_dir;

// mkdir makes a single directory level, so out_dir itself must exist before the first call. Its
// result is ignored because the subdirectory is already there from the second seed on.
void save(const std::string &sub, const std::string &name, const std::vector<uint8_t> &bytes)
{
    mkdir((out_dir + "/" + sub).c_str(), 0755);
    std::ofstream(out_dir + "/" + sub + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// One Kodak photograph scaled to w x h as FFmpeg writes the pixel format, as raw video or
// in another of its formats.
std::vector<uint8_t> kodak(const std::string &testdata, int index, unsigned w, unsigned h,
                           const char *pix_fmt, const char *muxer = "rawvideo")
{
    // Each call reuses this one scratch file: -y lets FFmpeg overwrite it, and it is removed once
    // read, so two calls must not run at the same time.
    const std::string raw = out_dir + "/.raw";
    char png[64];
    std::snprintf(png, sizeof(png), "/kodak/kodim%02d.png", index);
    // -strict -1 lets the yuv4mpegpipe muxer write the 10-bit and 12-bit layouts main asks for,
    // which it otherwise refuses.
    const std::string cmd = "ffmpeg -v error -y -i '" + testdata + png +
                            "' -vf scale=" + std::to_string(w) + ":" + std::to_string(h) +
                            " -pix_fmt " + pix_fmt + " -strict -1 -f " + muxer + " '" + raw + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    std::ifstream f(raw, std::ios::binary);
    std::vector<uint8_t> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(raw.c_str());
    return v;
}

// The bytes go from FFmpeg to the encoder unconverted, so both members must name the same plane
// order, sampling and sample size.
struct source {
    const char *ffmpeg;
    sorvane_format_format format;
};

// The result is empty both when the encoder refuses the options and when it returns 0 for the
// picture; the caller skips either case. The rate is a fraction of three full-size planes,
// whatever the subsampling.
std::vector<uint8_t> encode_frame(const std::vector<uint8_t> &pix, sorvane_format_format f,
                                  unsigned w, unsigned h, unsigned sh, unsigned filter, double rate)
{
    sorvane_format_encoder_options o;
    // Options not assigned below, such as rate_control and q, stay zero.
    std::memset(&o, 0, sizeof(o));
    o.format = f;
    o.width = w;
    o.height = h;
    o.precinct_samples = 64;
    o.decomposition_levels = 5;
    o.slice_height = sh;
    o.threads = 2;
    o.filter = filter;
    sorvane_format_encoder_t enc = sorvane_format_encoder_new(&o);
    if (!enc)
        return {};
    const unsigned bpp = sorvane_format_to_bpp(f), sub = sorvane_format_to_subsample(f);
    // Both sizes are in bytes. For 12-bit 4:2:2 at 128x72, luma is 128 * 72 * 2 = 18432 and chroma
    // 9216, so the planes start at 0, 18432 and 27648. Chroma is narrowed but keeps its full
    // height, so 4:2:0 input does not fit this arithmetic.
    const size_t luma = size_t{w} * h * bpp, chroma = luma >> sub;
    const uint8_t *planes[3] = {pix.data(), pix.data() + luma, pix.data() + luma + chroma};
    const size_t strides[3] = {size_t{w} * bpp, size_t{w >> sub} * bpp, size_t{w >> sub} * bpp};
    // 8-bit video at 128x72 and rate 0.1 gets 9216 * 3 * 0.1, cut to 2764, plus 4096, so 6860
    // bytes. The constant keeps low rates from starving small pictures.
    std::vector<uint8_t> frame(static_cast<size_t>(luma * 3 * rate) + 4096);
    // The vector's full size is the encoder's budget during the call; afterwards it shrinks to the
    // length returned, and a length of 0 leaves it empty.
    frame.resize(
        sorvane_format_encoder_process_frame(enc, planes, strides, frame.data(), frame.size()));
    sorvane_format_encoder_free(enc);
    return frame;
}

} // namespace

// Datagrams as rtp_send sends them, caught on a loopback socket, stored as fuzz inputs
// (a window size byte, then each datagram after its 2-byte length), in order and reordered.
bool rtp_corpus(const std::string &sorvane)
{
    const std::string ts = out_dir + "/.ts";
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=128x72:rate=25 -t 1 "
                             "-c:v mpeg2video -muxrate 2000000 -f mpegts '" +
                             ts + "'";
    if (std::system(make.c_str()) != 0)
        return false;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so bind picks a free one; getsockname then reads it back for the
    // sender's command line.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Nothing reads the socket until the sender has exited, so the datagrams have to wait in the
    // kernel's buffer. This asks for 8 MiB; the system may grant less.
    const int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return false;
    const std::string send = "'" + sorvane + "' rtp_send -t 127.0.0.1 -p " +
                             std::to_string(ntohs(addr.sin_port)) + " '" + ts + "' 2>/dev/null";
    // system blocks until the sender exits. The outcome is only kept here and tested after the
    // scratch file and socket have been cleaned up.
    const bool sent = std::system(send.c_str()) == 0;
    std::remove(ts.c_str());
    std::vector<std::vector<uint8_t>> grams;
    // After 0.2 seconds without a datagram recv fails and ends the loop below; with no timeout, a
    // sender of fewer than 64 datagrams would leave it blocked forever.
    timeval tv = {0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint8_t buf[2048];
    ssize_t n;
    while (grams.size() < 64 && (n = recv(fd, buf, sizeof(buf), 0)) > 0)
        grams.emplace_back(buf, buf + n);
    close(fd);
    if (!sent || grams.empty())
        return false;
    // The layout must match what the RTP fuzzer parses. It takes 1 + window % 64 as its delay, so
    // the bytes 8, 4 and 3 used below mean delays of 9, 5 and 4.
    auto store = [&](const std::string &name, uint8_t window, const std::vector<size_t> &order) {
        std::vector<uint8_t> input = {window};
        for (size_t i : order) {
            // The swapped order can name one index past the end when few datagrams were caught:
            // with 5 of them, 4 ^ 1 is 5, which wraps to datagram 0 and repeats it.
            const auto &g = grams[i % grams.size()];
            input.push_back(static_cast<uint8_t>(g.size() >> 8));
            input.push_back(static_cast<uint8_t>(g.size()));
            input.insert(input.end(), g.begin(), g.end());
        }
        save("rtp", name, input);
    };
    std::vector<size_t> in_order, swapped, gapped;
    for (size_t i = 0; i < std::min<size_t>(grams.size(), 16); i++) {
        in_order.push_back(i);
        // Flipping the lowest bit exchanges neighbours, giving 1, 0, 3, 2 and so on; the test
        // below drops 3, 8 and 13 from the gapped order.
        swapped.push_back(i ^ 1);
        if (i % 5 != 3)
            gapped.push_back(i);
    }
    store("in_order", 8, in_order);
    store("swapped", 4, swapped);
    store("gapped", 3, gapped);
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_corpus TESTDATA_DIR OUT_DIR SORVANE_PROGRAM\n");
        return 1;
    }
    const std::string testdata = argv[1];
    out_dir = argv[2];
    mkdir(out_dir.c_str(), 0755);
    sorvane_log_set_log_level(SORVANE_LOG_WARN);

    const source sources[] = {
        {"yuv422p", SORVANE_FMT_YCBCR8_BT709_422},
        {"yuv444p10le", SORVANE_FMT_YCBCR10_BT601_444},
        {"yuv422p12le", SORVANE_FMT_YCBCR12_BT709_422},
        {"gbrp", SORVANE_FMT_GBRP8},
        {"gbrp10le", SORVANE_FMT_GBRP10},
    };
    const unsigned w = 128, h = 72;
    // Counts saved frames rather than sources, so it also picks the photograph: if all three
    // codings succeed each time, the sources use photographs 1, 4, 7, 10 and 13.
    int n = 0;
    std::vector<uint8_t> soq = {'S', 'O', 'Q', '1'};
    for (const source &s : sources) {
        const std::vector<uint8_t> pix = kodak(testdata, 1 + n % 24, w, h, s.ffmpeg);
        // Slice height, filter and rate vary together. With 72 lines, a slice height of 16 leaves
        // a last slice of only 8 lines.
        const struct {
            unsigned sh, filter;
            double rate;
        } codings[] = {{1, 0, 0.1}, {4, 2, 0.4}, {16, 3, 1.5}};
        for (const auto &c : codings) {
            const std::vector<uint8_t> frame =
                encode_frame(pix, s.format, w, h, c.sh, c.filter, c.rate);
            if (frame.empty())
                continue;
            save("frame", "frame" + std::to_string(n++), frame);
            // The size is tested before appending, so the container may pass 200000 bytes by part
            // of one frame, but no later frame is added. Each frame follows its length as four
            // big-endian bytes.
            if (soq.size() < 200000) {
                const uint32_t len = static_cast<uint32_t>(frame.size());
                const uint8_t be[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                                       uint8_t(len)};
                soq.insert(soq.end(), be, be + 4);
                soq.insert(soq.end(), frame.begin(), frame.end());
            }
        }
    }
    save("container", "video", soq);

    // Frame encoder parameters: accepted geometries of every kind of layout, and a few that
    // are refused, over photograph pixels.
    const std::vector<uint8_t> pixels = kodak(testdata, 3, 32, 16, "gray");
    const struct {
        sorvane_format_format format;
        unsigned width, height, precinct, levels, sh, filter, threads;
        sorvane_encoder_rate_allocation_style rate;
        unsigned q, budget;
    } params[] = {
        {SORVANE_FMT_YCBCR10_BT709_422, 128, 30, 32, 3, 8, 2, 3,
         SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0, 800},
        {SORVANE_FMT_YCBCR8_BT601_444, 64, 17, 16, 2, 4, 0, 1, SORVANE_ENCODER_RATE_ALLOCATION_CBR,
         0, 4096},
        {SORVANE_FMT_X2B10G10R10, 96, 9, 32, 3, 1, 0, 2,
         SORVANE_ENCODER_RATE_ALLOCATION_MINIMUM_QUANT, 2, 300},
        {SORVANE_FMT_GBRP10, 256, 16, 256, 5, 16, 3, 4, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0,
         2000},
        {SORVANE_FMT_YCBCR12_BT709_422, 64, 8, 64, 4, 2, 1, 0, SORVANE_ENCODER_RATE_ALLOCATION_CBR,
         0, 60000},
        {SORVANE_FMT_YCBCR10_RCT_444, 32, 5, 16, 1, 2, 1, 1, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0,
         1000},
        {SORVANE_FMT_X8R8G8B8, 64, 4, 64, 5, 4, 2, 2, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0, 100},
        {SORVANE_FMT_YCBCR10_BT709_422, 128, 64, 0, 5, 8, 0, 1, SORVANE_ENCODER_RATE_ALLOCATION_CBR,
         0, 800},
        {SORVANE_FMT_YCBCR10_BT709_422, 128, 64, 128, 5, 32, 0, 1,
         SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0, 800},
    };
    for (size_t i = 0; i < std::size(params); i++) {
        const auto &p = params[i];
        sorvane_format_encoder_options o{};
        o.format = p.format;
        o.width = p.width;
        o.height = p.height;
        o.precinct_samples = p.precinct;
        o.decomposition_levels = p.levels;
        o.slice_height = p.sh;
        o.filter = p.filter;
        o.threads = p.threads;
        o.rate_control = p.rate;
        o.q = p.q;
        // The tuning byte cycles through 0, 1 and 2, so the nine parameter sets give each value
        // three times.
        save("encoder", "params" + std::to_string(i),
             write_encoder_case(o, p.budget, static_cast<uint8_t>(i % 3), pixels));
    }
    // A container with its four signature bytes and no frame at all.
    save("container", "empty", {'S', 'O', 'Q', '1'});

    // y4m streams as FFmpeg writes them, with the parameters it adds.
    const char *const y4m_layouts[] = {"yuv444p", "yuv422p10le", "yuv444p12le", "yuv420p",
                                       "yuv420p10le"};
    // The bound is the number of entries in y4m_layouts and must change with it; the photographs
    // used are 7 to 11.
    for (int i = 0; i < 5; i++)
        save("y4m", "kodak" + std::to_string(i),
             kodak(testdata, 7 + i, 32, 16, y4m_layouts[i], "yuv4mpegpipe"));

    // Line payloads: a geometry byte, then a group coded from photograph samples.
    const std::vector<uint8_t> luma = kodak(testdata, 5, 1024, 16, "gray");
    for (unsigned g = 0; g < num_line_geometries; g++) {
        const line_geometry &lg = line_geometries[g];
        // The same samples are coded at a tight, a middling and an ample budget, in bytes.
        for (size_t budget : {size_t{64}, size_t{400}, size_t{1} << 16}) {
            const sorvane_encoder_options o = {lg.precinct, SORVANE_ENCODER_RATE_ALLOCATION_CBR, 0};
            sorvane_encoder_t enc =
                sorvane_encoder_new(lg.samples, lg.lines, lg.components, lg.num_components, &o);
            // A refused geometry stops the whole run, unlike a refused frame above, because the
            // shared table is meant to hold usable ones.
            if (!enc)
                return 1;
            std::vector<int16_t> planes[3];
            int16_t *rows[3];
            size_t strides[3];
            for (unsigned c = 0; c < lg.num_components; c++) {
                const size_t cw = lg.samples >> lg.components[c].decimation;
                planes[c].resize(cw * lg.lines);
                // Samples are taken 7 apart from the 16384 in the photograph, each component
                // starting 31 further on: sample 10 of component 1 reads index 101. Subtracting
                // 128 centres them on zero, from -128 to 127.
                for (size_t i = 0; i < planes[c].size(); i++)
                    planes[c][i] = static_cast<int16_t>(luma[(i * 7 + c * 31) % luma.size()] - 128);
                rows[c] = planes[c].data();
                strides[c] = cw * 2;
            }
            // The extra byte holds the geometry index, so the encoder writes from the second byte
            // and its budget excludes the first.
            std::vector<uint8_t> payload(budget + 1);
            payload[0] = static_cast<uint8_t>(g);
            const size_t used =
                sorvane_encoder_process(enc, payload.data() + 1, budget, rows, strides);
            sorvane_encoder_free(enc);
            // Zero means no payload was produced at this budget; other budgets may still give a
            // seed. Otherwise the payload is trimmed, so that no unused buffer is stored.
            if (!used)
                continue;
            payload.resize(used + 1);
            save("line", "geometry" + std::to_string(g) + "_" + std::to_string(budget), payload);
        }
    }
    // Image files: every PngSuite file, and 16-bit TIFFs of a photograph in both byte orders
    // and several strip layouts.
    mkdir((out_dir + "/png").c_str(), 0755);
    mkdir((out_dir + "/tiff").c_str(), 0755);
    // The wildcard stands outside the single quotes so that the shell expands it, while the
    // directory names stay quoted.
    if (std::system(("cp '" + testdata + "'/pngsuite/*.png '" + out_dir + "/png/'").c_str()) != 0)
        return 1;
    const std::string photo = testdata + "/kodak/kodim07.png";
    const char *variants[][2] = {{"msb", "-endian MSB"}, {"lsb", "-endian LSB"}};
    // The exclamation mark forces exactly 48x32 regardless of the photograph's shape. Five rows
    // per strip then split 32 rows into seven strips, the last holding 2.
    for (const auto &v : variants) {
        const std::string tif = out_dir + "/tiff/" + v[0] + ".tif";
        const std::string cmd = "convert '" + photo + "' -resize 48x32! -depth 16 -compress none " +
                                v[1] + " '" + tif + "' && tiffcp -r 5 '" + tif + "' '" + out_dir +
                                "/tiff/" + v[0] + "_strips.tif'";
        if (std::system(cmd.c_str()) != 0)
            return 1;
    }
    if (!rtp_corpus(argv[3])) {
        std::fprintf(stderr, "could not catch datagrams from rtp_send\n");
        return 1;
    }
    std::printf("corpora written to %s\n", out_dir.c_str());
    return 0;
}
