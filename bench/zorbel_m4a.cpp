// Extracts the audio track of a non-fragmented MP4 file as M4A with Zorbel's extractor and prints
// the bytes written and the seconds taken: zorbel_m4a IN OUT

#include "bench_common.h"

#include "media/m4a_extractor.h"

using namespace zorbel;

int main(int argc, char **argv) {
    return bench::runFileJob(argc, argv, 2, "zorbel_m4a IN OUT",
                             [](QStringList a) { return M4aExtractor::extract(a[1], a[2]); });
}
