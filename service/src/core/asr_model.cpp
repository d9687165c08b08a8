/*
 * Finds and checks a local speech-recognition model folder without loading the model. Candidate
 * folders come from the data folder and the user's shared-data folder, and a folder qualifies when
 * it holds tokens.txt together with model.int8.onnx or model.onnx. WireReader reads just enough of
 * the protocol-buffer encoding to walk the top-level fields of the ONNX file. It skips the graph
 * and collects the metadata entries. findLocalModel uses those entries to accept only a SenseVoice
 * model whose vocabulary size tokens.txt can cover. findPartialModelDir reports folders where any
 * one of the files is present.
 */
#include "core/asr_model.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Protocol-buffer wire format, as much as the top level of an ONNX ModelProto needs.
class WireReader {
public:
    // `m_end` is the byte offset that no read may pass; every read checks against it.
    WireReader(std::istream& in, uint64_t end) : m_in(in), m_end(end) {}

    // If the stream has failed, tellg returns -1, which becomes the largest uint64 here, so atEnd
    // turns true.
    uint64_t position() { return uint64_t(m_in.tellg()); }
    bool atEnd() { return position() >= m_end; }

    // Seven bits per byte, lowest bits first, with the high bit meaning more bytes follow: 0x96
    // 0x01 gives 0x16 | (1 << 7) = 150. More than ten bytes is rejected.
    uint64_t varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const int c = m_in.get();
            if (c == EOF || position() > m_end)
                throw std::runtime_error("truncated");
            value |= uint64_t(c & 0x7f) << shift;
            if (!(c & 0x80))
                return value;
        }
        throw std::runtime_error("bad varint");
    }
    void skip(uint64_t n) {
        // The check compares against the remaining length rather than adding to the position, so a
        // huge `n` cannot overflow.
        if (n > m_end - position())
            throw std::runtime_error("field runs past the end");
        m_in.seekg(std::streamoff(n), std::ios::cur);
    }
    std::string bytes(uint64_t n) {
        // A single field is also capped at 64 MiB, so a corrupt length cannot force a huge
        // allocation.
        if (n > m_end - position() || n > (64u << 20))
            throw std::runtime_error("field runs past the end");
        std::string s(size_t(n), '\0');
        m_in.read(s.data(), std::streamsize(n));
        if (!m_in)
            throw std::runtime_error("truncated");
        return s;
    }
    // Skips the value of a field of the given wire type.
    void skipValue(uint32_t wireType) {
        // Wire types 0, 1, 2 and 5 are varint, 8 bytes, length-prefixed and 4 bytes; the group
        // types 3 and 4 are refused.
        switch (wireType) {
        case 0: varint(); break;
        case 1: skip(8); break;
        case 2: skip(varint()); break;
        case 5: skip(4); break;
        default: throw std::runtime_error("unknown wire type");
        }
    }

private:
    std::istream& m_in;
    uint64_t m_end;
};

bool hasModelFiles(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "tokens.txt", ec) &&
           (fs::is_regular_file(dir / "model.int8.onnx", ec) || fs::is_regular_file(dir / "model.onnx", ec));
}

// The root itself is checked first, then its direct subfolders. Sorting makes the choice the same
// on every run, and errors from the directory listing simply end the loop.
fs::path modelIn(const fs::path& models) {
    std::error_code ec;
    if (!fs::is_directory(models, ec))
        return {};
    if (hasModelFiles(models))
        return models;
    std::vector<fs::path> below;
    for (const auto& entry : fs::directory_iterator(models, ec))
        if (entry.is_directory(ec) && hasModelFiles(entry.path()))
            below.push_back(entry.path());
    std::sort(below.begin(), below.end());
    return below.empty() ? fs::path() : below.front();
}

int countTokens(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        throw LocalModelError("无法读取 tokens.txt：" + file.string());
    int lines = 0;
    std::string line;
    // Lines that are empty or hold only spaces, tabs or carriage returns are not counted.
    while (std::getline(in, line))
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            ++lines;
    return lines;
}

} // namespace

std::map<std::string, std::string> readOnnxMetadata(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open");
    in.seekg(0, std::ios::end);
    const uint64_t size = uint64_t(in.tellg());
    in.seekg(0);
    WireReader r(in, size);
    std::map<std::string, std::string> meta;
    bool sawVersion = false, sawGraph = false;
    while (!r.atEnd()) {
        // Each key is the field number shifted left by three, joined with the wire type: 114 is
        // field 14, wire type 2.
        const uint64_t key = r.varint();
        const auto field = uint32_t(key >> 3);
        const auto wire = uint32_t(key & 7);
        if (field == 1 && wire == 0) { // ir_version
            r.varint();
            sawVersion = true;
        } else if (field == 7 && wire == 2) { // graph
            // The graph is skipped rather than read, so even a large model costs only a few reads.
            r.skip(r.varint());
            sawGraph = true;
        } else if (field == 14 && wire == 2) { // metadata_props: StringStringEntryProto {1: key, 2: value}
            const uint64_t length = r.varint();
            const uint64_t end = r.position() + length;
            // The length is checked against the file size before the entry is read, because `end`
            // above could otherwise point past the file.
            if (length > size - r.position())
                throw std::runtime_error("field runs past the end");
            std::string k, v;
            while (r.position() < end) {
                const uint64_t inner = r.varint();
                // Only length-prefixed fields can be the key or the value; anything else inside
                // the entry is skipped.
                if ((inner & 7) != 2) {
                    r.skipValue(uint32_t(inner & 7));
                    continue;
                }
                std::string s = r.bytes(r.varint());
                if ((inner >> 3) == 1)
                    k = std::move(s);
                else if ((inner >> 3) == 2)
                    v = std::move(s);
            }
            // A nested field that crosses the entry's boundary makes the whole file invalid.
            if (r.position() != end)
                throw std::runtime_error("bad metadata entry");
            // A repeated key keeps its last value, and an entry without a key is stored under the
            // empty string.
            meta[k] = v;
        } else if (field == 0) {
            // Field number 0 is not valid in the protocol-buffer encoding.
            throw std::runtime_error("field 0");
        } else {
            r.skipValue(wire);
        }
    }
    // Both the version and the graph are required, so a file that merely parses as protocol
    // buffers is not taken for a model.
    if (!sawVersion || !sawGraph)
        throw std::runtime_error("no ONNX graph");
    return meta;
}

LocalModelFiles findLocalModel(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty())
        throw LocalModelError("没有设置模型文件夹（MIRELO_ASR_MODEL_DIR）");
    if (!fs::is_directory(dir, ec))
        throw LocalModelError("模型文件夹不存在：" + dir.string());
    LocalModelFiles files;
    // The int8 model is preferred when both model files are present.
    if (fs::is_regular_file(dir / "model.int8.onnx", ec))
        files.model = dir / "model.int8.onnx";
    else if (fs::is_regular_file(dir / "model.onnx", ec))
        files.model = dir / "model.onnx";
    else
        throw LocalModelError("模型文件夹里缺少 model.int8.onnx（或 model.onnx）：" + dir.string());
    files.tokens = dir / "tokens.txt";
    if (!fs::is_regular_file(files.tokens, ec))
        throw LocalModelError("模型文件夹里缺少 tokens.txt：" + dir.string());

    std::map<std::string, std::string> meta;
    try {
        meta = readOnnxMetadata(files.model);
    } catch (const std::runtime_error&) {
        throw LocalModelError("模型文件无法读取（不是 ONNX 模型，或下载不完整、已损坏）：" + files.model.string());
    }
    // A file with with_itn and lang_zh is SenseVoice; one with lfr_window_size but no with_itn is
    // reported as Paraformer; anything else is refused.
    const bool senseVoice = meta.count("with_itn") && meta.count("lang_zh");
    const bool paraformer = !senseVoice && (meta.count("lfr_window_size") && !meta.count("with_itn"));
    if (paraformer) {
        files.kind = LocalModelFiles::Kind::Paraformer;
        throw LocalModelError("这是 Paraformer 模型，本服务目前只支持 SenseVoice 模型：" + files.model.string());
    }
    if (!senseVoice)
        throw LocalModelError("不是 SenseVoice 模型（模型元数据里没有 with_itn 和 lang_zh）：" + files.model.string());
    for (const char* required : {"vocab_size", "lfr_window_size", "lfr_window_shift", "normalize_samples",
                                 "without_itn", "lang_auto", "lang_en", "lang_ja", "lang_ko", "lang_yue", "neg_mean",
                                 "inv_stddev"})
        if (!meta.count(required))
            throw LocalModelError(std::string("SenseVoice 模型的元数据里缺少 ") + required + "：" + files.model.string());
    try {
        // A non-number or out-of-range value becomes 0 and is refused below; std::stoi still reads
        // "12abc" as 12.
        files.vocabSize = std::stoi(meta["vocab_size"]);
    } catch (const std::exception&) {
        files.vocabSize = 0;
    }
    if (files.vocabSize <= 0)
        throw LocalModelError("SenseVoice 模型的元数据 vocab_size 不是正整数：" + files.model.string());
    const int tokens = countTokens(files.tokens);
    // Extra lines in tokens.txt are allowed, but fewer lines than the vocabulary size are not.
    if (tokens < files.vocabSize)
        throw LocalModelError("tokens.txt 只有 " + std::to_string(tokens) + " 个词，模型有 " +
                              std::to_string(files.vocabSize) + " 个输出（tokens.txt 与模型不是一套）：" +
                              files.tokens.string());
    return files;
}

std::vector<fs::path> defaultModelRoots(const fs::path& dataDir) {
    std::vector<fs::path> roots;
    // The order of the roots is the search order: the data folder's models first, then the
    // shared-data folder.
    if (!dataDir.empty())
        roots.push_back(dataDir / "models");
    fs::path share;
    // An empty XDG_DATA_HOME counts as unset, and the code falls back to HOME/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        share = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        share = fs::path(home) / ".local/share";
    if (!share.empty())
        roots.push_back(share / "mirelo-service/models");
    return roots;
}

fs::path findDefaultModelDir(const fs::path& dataDir) {
    // The first root that yields a complete model wins, even when a later root also holds one.
    for (const fs::path& root : defaultModelRoots(dataDir))
        if (fs::path found = modelIn(root); !found.empty())
            return found;
    return {};
}

fs::path findPartialModelDir(const fs::path& dataDir) {
    std::error_code ec;
    const auto holdsPart = [&ec](const fs::path& dir) {
        // Any one of the three names counts, and it may be any kind of file, so a folder that
        // findDefaultModelDir would skip can still be returned here.
        for (const char* name : {"tokens.txt", "model.int8.onnx", "model.onnx"})
            if (fs::exists(dir / name, ec))
                return true;
        return false;
    };
    for (const fs::path& root : defaultModelRoots(dataDir)) {
        if (!fs::is_directory(root, ec))
            continue;
        if (holdsPart(root))
            return root;
        std::vector<fs::path> below;
        for (const auto& entry : fs::directory_iterator(root, ec))
            if (entry.is_directory(ec) && holdsPart(entry.path()))
                below.push_back(entry.path());
        // As in modelIn, the first subfolder in sorted order is chosen, and only one level below
        // each root is searched.
        std::sort(below.begin(), below.end());
        if (!below.empty())
            return below.front();
    }
    return {};
}
