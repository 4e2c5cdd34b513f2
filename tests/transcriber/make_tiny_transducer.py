#!/usr/bin/python3
"""Writes a tiny NeMo-style transducer (encoder, decoder, joiner, tokens.txt)
with random weights into a folder.

The real speech model is 660 MB and cannot be fetched in tests, so this model
goes through the same recognizer code path (the "nemo_transducer" model type,
greedy search) and decodes deterministic gibberish in well under a second.
The shapes and metadata are those the recognizer reads from a NeMo export:
encoder (audio_signal [N, feat, T], length [N]) -> (outputs [N, D, T],
encoded_lengths [N]); decoder (targets [N, 1] int32, target_length [N],
two LSTM-shaped states) -> (outputs [N, P, 1], length, states); joiner
(encoder_outputs [N, D, 1], decoder_outputs [N, P, 1]) -> logits [N, 1, 1, V].

Usage: make_tiny_transducer.py OUT_DIR [SEED]
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEAT = 80
ENC_DIM = 16
PRED = 8
LAYERS = 1
TOKENS = ["\u2581the", "\u2581a", "s", "\u2581to", "ing", "e", "\u2581of", "t"]
VOCAB = len(TOKENS) + 1  # the blank is last
OPSET = 13


def save(graph, path, meta):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    for k, v in meta.items():
        entry = model.metadata_props.add()
        entry.key = k
        entry.value = str(v)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(rng, path):
    w = numpy_helper.from_array(rng.normal(0, 0.5, (FEAT, ENC_DIM)).astype(np.float32), "w")
    nodes = [
        helper.make_node("Transpose", ["audio_signal"], ["x_t"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["x_t", "w"], ["h"]),
        helper.make_node("Tanh", ["h"], ["h_t"]),
        helper.make_node("Transpose", ["h_t"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", FEAT, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["N"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", ENC_DIM, "T"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"])],
        [w])
    save(graph, path, {
        "vocab_size": VOCAB - 1,
        "normalize_type": "",
        "pred_rnn_layers": LAYERS,
        "pred_hidden": PRED,
        "subsampling_factor": 1,
        "model_type": "EncDecRNNTBPEModel",
        "version": "1",
        "model_author": "virodada tests",
        "feat_dim": FEAT,
    })


def decoder(rng, path):
    emb = numpy_helper.from_array(rng.normal(0, 1.0, (VOCAB, PRED)).astype(np.float32), "emb")
    nodes = [
        helper.make_node("Gather", ["emb", "targets"], ["e"]),          # [N, 1, P]
        helper.make_node("Transpose", ["e"], ["outputs"], perm=[0, 2, 1]),  # [N, P, 1]
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["states.1"], ["states"]),
        helper.make_node("Identity", ["onnx::Slice_3"], ["162"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("states.1", TensorProto.FLOAT, [LAYERS, "N", PRED]),
         helper.make_tensor_value_info("onnx::Slice_3", TensorProto.FLOAT, [LAYERS, "N", PRED])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", PRED, 1]),
         helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("states", TensorProto.FLOAT, [LAYERS, "N", PRED]),
         helper.make_tensor_value_info("162", TensorProto.FLOAT, [LAYERS, "N", PRED])],
        [emb])
    save(graph, path, {})


def joiner(rng, path):
    we = numpy_helper.from_array(rng.normal(0, 1.0, (ENC_DIM, VOCAB)).astype(np.float32), "we")
    wd = numpy_helper.from_array(rng.normal(0, 0.1, (PRED, VOCAB)).astype(np.float32), "wd")
    # The blank gets a head start so that most frames emit nothing and the
    # decoded text stays a few words long.
    bias = np.zeros((VOCAB,), dtype=np.float32)
    bias[-1] = 8.0
    b = numpy_helper.from_array(bias, "b")
    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
    nodes = [
        helper.make_node("Transpose", ["encoder_outputs"], ["et"], perm=[0, 2, 1]),  # [N, 1, D]
        helper.make_node("Transpose", ["decoder_outputs"], ["dt"], perm=[0, 2, 1]),  # [N, 1, P]
        helper.make_node("MatMul", ["et", "we"], ["le"]),
        helper.make_node("MatMul", ["dt", "wd"], ["ld"]),
        helper.make_node("Add", ["le", "ld"], ["l0"]),
        helper.make_node("Add", ["l0", "b"], ["l"]),                                 # [N, 1, V]
        helper.make_node("Unsqueeze", ["l", "axes"], ["outputs"]),                  # [N, 1, 1, V]
    ]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["N", ENC_DIM, 1]),
         helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["N", PRED, 1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", 1, 1, VOCAB])],
        [we, wd, b, axes])
    save(graph, path, {})


def main():
    out = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    rng = np.random.default_rng(seed)
    os.makedirs(out, exist_ok=True)
    encoder(rng, os.path.join(out, "encoder.int8.onnx"))
    decoder(rng, os.path.join(out, "decoder.int8.onnx"))
    joiner(rng, os.path.join(out, "joiner.int8.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, t in enumerate(TOKENS):
            f.write(f"{t} {i}\n")
        f.write(f"<blk> {len(TOKENS)}\n")


if __name__ == "__main__":
    main()
