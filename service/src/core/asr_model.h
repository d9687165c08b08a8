#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// A model folder the local speech engine was pointed at and could not use; the message says why in the service's
// wording (it names the missing file or key) and is what /health and refused transcriptions show.
class LocalModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The files of a model folder and the kind of model they hold, told apart by the model's own metadata.
struct LocalModelFiles {
    enum class Kind { SenseVoice, Paraformer };
    Kind kind = Kind::SenseVoice;
    std::filesystem::path model;  // model.int8.onnx when present, else model.onnx
    std::filesystem::path tokens; // tokens.txt
    int vocabSize = 0;
};

// Checks a folder as released by the sherpa-onnx project for a SenseVoice model: model.int8.onnx or model.onnx,
// and tokens.txt with an entry for every output of the model. Throws LocalModelError naming what is missing or
// wrong (folder, file, metadata key); a Paraformer model is recognised and refused as not supported yet.
LocalModelFiles findLocalModel(const std::filesystem::path& dir);

// The metadata (key → value) of an ONNX model file, read from the file's top level without loading the graph.
// Throws std::runtime_error when the file is not an ONNX model (truncated, damaged, something else).
std::map<std::string, std::string> readOnnxMetadata(const std::filesystem::path& file);

// The model folder used when no engine is chosen: `<dataDir>/models`, then ~/.local/share/mirelo-service/models
// ($XDG_DATA_HOME when set), each either holding the model files itself or in one folder below (an unpacked
// release archive). Empty when there is none.
std::filesystem::path findDefaultModelDir(const std::filesystem::path& dataDir);

// The folders searched by findDefaultModelDir, in its order.
std::vector<std::filesystem::path> defaultModelRoots(const std::filesystem::path& dataDir);

// A folder of the same search that holds part of a model (tokens.txt or a model file) where no folder holds a whole
// one: what was meant to be a model, so that its refusal can be worded instead of taken for "no model". Empty when
// there is none.
std::filesystem::path findPartialModelDir(const std::filesystem::path& dataDir);
