// Appends records to .kolu/events.jsonl under its working directory: events_writer COUNT JSON...
// logs each JSON argument COUNT times, in order.
#include <cstdlib>
#include <string>

#include "events.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int count = std::atoi(argv[1]);
    for (int i = 0; i < count; ++i)
        for (int a = 2; a < argc; ++a) {
            auto v = qent_core::json::parse(argv[a]);
            if (!v.ok()) return 2;
            transformer_kolu::events::log(*v);
        }
    return 0;
}
