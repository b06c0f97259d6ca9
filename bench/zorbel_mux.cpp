// Joins a fragmented video-only and audio-only MP4 file with Zorbel's muxer and prints the bytes
// written and the seconds taken: zorbel_mux VIDEO AUDIO OUT

#include "bench_common.h"

#include "media/mp4_muxer.h"

using namespace zorbel;

int main(int argc, char **argv) {
    return bench::runFileJob(argc, argv, 3, "zorbel_mux VIDEO AUDIO OUT",
                             [](QStringList a) { return Mp4Muxer::mux(a[1], a[2], a[3]); });
}
