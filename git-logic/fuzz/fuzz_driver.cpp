// A deterministic run of the object readers' fuzz entry: seeds made by git (loose objects, a
// pack of deltas with its index of either version), each input a seed mutated by a fixed-seed
// generator (bits flipped, bytes set to edge values, cut, grown), for a bounded count of inputs.
// It ends 0 once every input was read; a crash, a sanitizer report or a hang is its failure.
//   object_readers_fuzz [inputs] [seed]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "object_readers_fuzz.hpp"
#include "test_support/process.hpp"

namespace fs = std::filesystem;

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void git(const fs::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.name=Fuzz", "-c", "user.email=fuzz@example.com"});
    const auto result = test_support::run_process(args);
    if (result.exit_code != 0) {
        std::fprintf(stderr, "git failed: %s\n", result.err.c_str());
        std::exit(2);
    }
}

void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

struct Seed {
    bool pack = false;
    std::string head;  // a loose object's raw id; nothing for a pack
    std::string first;  // the loose file, or the pack's index
    std::string second;  // the pack
};

std::string raw_id(const std::string& hex) {
    std::string raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return raw;
}

// A repository of a few commits of one growing file, repacked with deltas, then one more
// commit left loose.
std::vector<Seed> seeds_made_by_git(const fs::path& folder) {
    const fs::path repo = folder / "repo";
    git(folder, {"init", "-q", repo.string()});
    std::string text;
    for (int round = 0; round < 6; ++round) {
        for (int line = 0; line < 40; ++line) text += "round " + std::to_string(round) + " line " + std::to_string(line) + "\n";
        std::ofstream(repo / "file.txt", std::ios::binary) << text;
        git(repo, {"add", "file.txt"});
        git(repo, {"commit", "-q", "-m", "round " + std::to_string(round)});
    }
    git(repo, {"repack", "-a", "-d", "-f", "-q", "--depth=10", "--window=10"});
    std::ofstream(repo / "loose.txt", std::ios::binary) << "a loose blob\n";
    git(repo, {"add", "loose.txt"});
    git(repo, {"commit", "-q", "-m", "loose"});
    std::vector<Seed> seeds;
    const fs::path objects = repo / ".git" / "objects";
    for (const auto& fan : fs::directory_iterator(objects)) {
        const std::string name = fan.path().filename().string();
        if (name.size() != 2) continue;
        for (const auto& file : fs::directory_iterator(fan.path()))
            seeds.push_back({false, raw_id(name + file.path().filename().string()), read_bytes(file.path()), {}});
    }
    for (const auto& file : fs::directory_iterator(objects / "pack")) {
        if (file.path().extension() != ".pack") continue;
        const fs::path index = fs::path(file.path()).replace_extension(".idx");
        seeds.push_back({true, {}, read_bytes(index), read_bytes(file.path())});
        const fs::path v1 = folder / "v1.idx";
        git(repo, {"index-pack", "--index-version=1", "-o", v1.string(), file.path().string()});
        seeds.push_back({true, {}, read_bytes(v1), read_bytes(file.path())});
    }
    return seeds;
}

struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

void mutate(std::string& bytes, Random& random) {
    static const unsigned char kEdges[] = {0x00, 0xff, 0x7f, 0x80, 0x01, 0x78, 0x9c, 0x30, 0x60, 0x70};
    for (std::size_t count = 1 + random.below(4); count > 0; --count) {
        const std::size_t at = random.below(bytes.size());
        switch (random.below(6)) {
        case 0:
            if (!bytes.empty()) bytes[at] = static_cast<char>(bytes[at] ^ (1 << random.below(8)));
            break;
        case 1:
            if (!bytes.empty()) bytes[at] = static_cast<char>(kEdges[random.below(sizeof kEdges)]);
            break;
        case 2: bytes.resize(at); break;
        case 3:
            for (std::size_t i = random.below(8) + 1; i > 0; --i) bytes.insert(bytes.begin() + static_cast<long>(at), static_cast<char>(random.next()));
            break;
        case 4:
            if (at + 4 <= bytes.size()) {
                static const std::uint32_t kWords[] = {0, 0xffffffffU, 0x80000000U, 0x7fffffffU, 1, 12};
                std::string word;
                put_be32(word, kWords[random.below(6)]);
                bytes.replace(at, 4, word);
            }
            break;
        default:
            if (at < bytes.size()) bytes.insert(at, bytes.substr(at, random.below(32)));
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long inputs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
    Random random{argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0x5eed5eedULL};
    std::string folder = (fs::temp_directory_path() / "object-readers-seeds-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return 2;
    const std::vector<Seed> seeds = seeds_made_by_git(folder);
    fs::remove_all(folder);
    if (seeds.empty()) return 2;
    for (long i = 0; i < inputs; ++i) {
        Seed seed = seeds[static_cast<std::size_t>(i) % seeds.size()];
        // The first round reads every seed as git made it.
        if (i >= static_cast<long>(seeds.size())) mutate(seed.pack && random.below(2) ? seed.second : seed.first, random);
        std::string input(1, static_cast<char>(seed.pack ? 1 : 0));
        if (seed.pack) {
            put_be32(input, static_cast<std::uint32_t>(seed.first.size()));
            input += seed.first + seed.second;
        } else {
            input += seed.head + seed.first;
        }
        git_logic::fuzz::read_objects_of(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
    std::printf("%ld inputs from %zu seeds read\n", inputs, seeds.size());
    return 0;
}
