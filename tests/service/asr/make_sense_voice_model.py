#!/usr/bin/python3
"""Writes a small CTC model with the inputs, outputs and metadata of a SenseVoice export, whose answer is known.

The model hears pure tones: a tone at the centre frequency of mel bin 8, 16, ... 64 is one token each (see TONES),
silence is blank. Its output starts with four prompt frames (language, emotion, event, text normalisation) as the
real model's does, and the recogniser drops the first four tokens.

usage: make_sense_voice_model.py OUT_DIR [--int8-name] [--kind KIND] [--tones FILE]
  --int8-name   name the model model.int8.onnx (the int8 release's name) instead of model.onnx
  --kind        sense-voice (default); paraformer: metadata of a Paraformer export (no SenseVoice keys); plain: no
                metadata at all; broken-graph: SenseVoice metadata around a graph ONNX Runtime cannot run
  --tones FILE  also write the token -> frequency table as JSON
"""
import json
import math
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEAT_DIM = 80
LFR_WINDOW = 7
LFR_SHIFT = 6
IN_DIM = FEAT_DIM * LFR_WINDOW
PROMPT = ["<|zh|>", "<|NEUTRAL|>", "<|Speech|>", "<|woitn|>"]
TEXT = ["你", "好", "世", "界", "今", "天", "，", "。"]
TOKENS = ["<blank>"] + PROMPT + TEXT
BINS = [8 * (i + 1) for i in range(len(TEXT))]  # mel bin of each text token
BLANK_BIAS = 4.0  # a tone must stand this many nats above its surroundings to be heard


def mel(f):
    return 1127.0 * math.log(1.0 + f / 700.0)


def bin_centre_hz(b, low=20.0, high=8000.0, bins=FEAT_DIM):
    lo, hi = mel(low), mel(high)
    m = lo + (b + 1) * (hi - lo) / (bins + 1)
    return 700.0 * (math.exp(m / 1127.0) - 1.0)


TONES = {t: round(bin_centre_hz(b), 1) for t, b in zip(TEXT, BINS)}


def build(kind):
    vocab = len(TOKENS)
    # Text token k: the mean log energy of its bin over the 7 stacked frames, less the mean of the bins 3 below
    # and 3 above: a peak detector that is 0 on silence (all bins at the floor) and large on its own tone.
    w = np.zeros((IN_DIM, vocab), dtype=np.float32)
    for k, b in enumerate(BINS):
        col = 1 + len(PROMPT) + k
        for j in range(LFR_WINDOW):
            w[j * FEAT_DIM + b, col] += 1.0 / LFR_WINDOW
            w[j * FEAT_DIM + b - 3, col] -= 0.5 / LFR_WINDOW
            w[j * FEAT_DIM + b + 3, col] -= 0.5 / LFR_WINDOW
    bias = np.full((vocab,), -1000.0, dtype=np.float32)
    bias[0] = BLANK_BIAS
    bias[1 + len(PROMPT):] = 0.0
    prompt = np.full((1, len(PROMPT), vocab), -1000.0, dtype=np.float32)
    for i in range(len(PROMPT)):
        prompt[0, i, 1 + i] = 100.0

    nodes = [
        helper.make_node("MatMul", ["x", "w"], ["xw"]),
        helper.make_node("Add", ["xw", "bias"], ["speech_logits"]),
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Slice", ["x_shape", "zero", "one"], ["batch"]),
        helper.make_node("Concat", ["batch", "prompt_tail"], ["prompt_shape"], axis=0),
        helper.make_node("Expand", ["prompt", "prompt_shape"], ["prompt_logits"]),
        helper.make_node("Concat", ["prompt_logits", "speech_logits"], ["logits"], axis=1),
    ]
    opsets = [helper.make_opsetid("", 13)]
    if kind == "broken-graph":
        # An operator no runtime implements: the file is sound ONNX, loading it into a session fails.
        nodes[-1].output[0] = "joined"
        nodes.append(helper.make_node("NoSuchOperator", ["joined"], ["logits"], domain="mirelo.none"))
        opsets.append(helper.make_opsetid("mirelo.none", 1))
    inits = [
        numpy_helper.from_array(w, "w"),
        numpy_helper.from_array(bias, "bias"),
        numpy_helper.from_array(prompt, "prompt"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
        numpy_helper.from_array(np.array([len(PROMPT), vocab], dtype=np.int64), "prompt_tail"),
    ]
    inputs = [
        helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", IN_DIM]),
        helper.make_tensor_value_info("x_length", TensorProto.INT32, ["N"]),
        helper.make_tensor_value_info("language", TensorProto.INT32, ["N"]),
        helper.make_tensor_value_info("text_norm", TensorProto.INT32, ["N"]),
    ]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "T4", vocab])]
    graph = helper.make_graph(nodes, "tones", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=opsets, producer_name="mirelo-tests")
    model.ir_version = 8

    zeros = ",".join(["0"] * IN_DIM)
    ones = ",".join(["1"] * IN_DIM)
    if kind in ("sense-voice", "broken-graph"):
        meta = {
            "model_type": "sense_voice_ctc", "comment": "synthetic tone model", "vocab_size": str(vocab),
            "blank_id": "0", "lfr_window_size": str(LFR_WINDOW), "lfr_window_shift": str(LFR_SHIFT),
            "normalize_samples": "0", "with_itn": "14", "without_itn": "15", "lang_auto": "0", "lang_zh": "3",
            "lang_en": "4", "lang_yue": "7", "lang_ja": "11", "lang_ko": "12", "neg_mean": zeros, "inv_stddev": ones,
        }
    elif kind == "paraformer":
        meta = {
            "model_type": "paraformer", "vocab_size": str(vocab), "lfr_window_size": str(LFR_WINDOW),
            "lfr_window_shift": str(LFR_SHIFT), "neg_mean": zeros, "inv_stddev": ones,
        }
    else:
        meta = {}
    onnx.helper.set_model_props(model, meta)
    if kind != "broken-graph":
        onnx.checker.check_model(model)
    return model


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = argv[1]
    name = "model.int8.onnx" if "--int8-name" in argv else "model.onnx"
    kind = argv[argv.index("--kind") + 1] if "--kind" in argv else "sense-voice"
    onnx.save(build(kind), f"{out}/{name}")
    with open(f"{out}/tokens.txt", "w", encoding="utf-8") as f:
        for i, t in enumerate(TOKENS):
            f.write(f"{t} {i}\n")
    if "--tones" in argv:
        with open(argv[argv.index("--tones") + 1], "w", encoding="utf-8") as f:
            json.dump(TONES, f, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
