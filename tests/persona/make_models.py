"""Writes small ONNX models with the inputs, outputs and shapes of the
persona packs, for tests and the benchmark. What they compute is simple and
known, so a test can tell what the render must have made of it.

usage: make_models.py voice|portrait FOLDER
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_v"))


def save(path, nodes, inputs, outputs):
    graph = helper.make_graph(nodes, path.rsplit("/", 1)[-1], inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def f32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def voice(folder):
    # The speaker embedding: the first 256 bins of the mean spectrum.
    save(folder + "/tone_extract.onnx", [
        helper.make_node("ReduceMean", ["input"], ["mean"], axes=[1], keepdims=0),
        const("starts", np.array([0], np.int64)), const("ends", np.array([256], np.int64)),
        const("axes", np.array([1], np.int64)),
        helper.make_node("Slice", ["mean", "starts", "ends", "axes"], ["emb"]),
        const("shape", np.array([1, 256, 1], np.int64)),
        helper.make_node("Reshape", ["emb", "shape"], ["tone"]),
    ], [f32("input", [1, "T", 513])], [f32("tone", [1, 256, 1])])
    # The converted voice: a 440 Hz tone at half scale, 256 samples a frame,
    # whatever the input says.
    save(folder + "/tone_color.onnx", [
        helper.make_node("Squeeze", ["audio_length"], ["audio_length_0"]),
        const("hop", np.array(256, np.int64)),
        helper.make_node("Mul", ["audio_length_0", "hop"], ["n"]),
        const("zero", np.array(0, np.int64)), const("one", np.array(1, np.int64)),
        helper.make_node("Range", ["zero", "n", "one"], ["index"]),
        helper.make_node("Cast", ["index"], ["indexf"], to=TensorProto.FLOAT),
        const("step", np.array(2 * np.pi * 440 / 22050, np.float32)),
        helper.make_node("Mul", ["indexf", "step"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        const("half", np.array(0.5, np.float32)),
        helper.make_node("Mul", ["wave", "half"], ["scaled"]),
        helper.make_node("ReduceSum", ["src_tone"], ["s0"], keepdims=0),
        helper.make_node("ReduceSum", ["dest_tone"], ["d0"], keepdims=0),
        helper.make_node("ReduceSum", ["audio"], ["a0"], keepdims=0),
        helper.make_node("ReduceSum", ["tau"], ["t0"], keepdims=0),
        helper.make_node("Add", ["s0", "d0"], ["u1"]),
        helper.make_node("Add", ["u1", "a0"], ["u2"]),
        helper.make_node("Add", ["u2", "t0"], ["u3"]),
        const("nothing", np.array(0.0, np.float32)),
        helper.make_node("Mul", ["u3", "nothing"], ["unused"]),
        helper.make_node("Add", ["scaled", "unused"], ["wave1"]),
        const("oshape", np.array([1, 1, -1], np.int64)),
        helper.make_node("Reshape", ["wave1", "oshape"], ["output"]),
    ], [f32("audio", [1, 513, "T"]), helper.make_tensor_value_info("audio_length", TensorProto.INT64, [1]),
        f32("src_tone", [1, 256, 1]), f32("dest_tone", [1, 256, 1]), f32("tau", [1])],
       [f32("output", [1, 1, "N"])])


def mean_of(src, dst):
    return helper.make_node("ReduceMean", [src], [dst], keepdims=0)


def expand(value, shape, out, tag):
    return [const(tag + "_shape", np.array(shape, np.int64)), helper.make_node("Expand", [value, tag + "_shape"], [out])]


def portrait(folder):
    # Appearance: the picture's mean everywhere.
    save(folder + "/appearance_feature_extractor.onnx",
         [mean_of("img", "m")] + expand("m", [1, 32, 16, 64, 64], "feature_3d", "f"),
         [f32("img", [1, 3, 256, 256])], [f32("feature_3d", [1, 32, 16, 64, 64])])
    # Motion: a level head, fixed keypoints, an expression that follows the
    # face's brightness.
    kp = (np.arange(63, dtype=np.float32) / 63.0 - 0.5).reshape(1, 63)
    nodes = [mean_of("img", "m"), const("zeros66", np.zeros((1, 66), np.float32)),
             helper.make_node("Identity", ["zeros66"], ["pitch"]), helper.make_node("Identity", ["zeros66"], ["yaw"]),
             helper.make_node("Identity", ["zeros66"], ["roll"]), const("t", np.zeros((1, 3), np.float32)),
             const("ones63", np.full((1, 63), 0.01, np.float32)), helper.make_node("Mul", ["ones63", "m"], ["exp"]),
             const("scale", np.ones((1, 1), np.float32)), const("kp", kp)]
    save(folder + "/motion_extractor.onnx", nodes, [f32("img", [1, 3, 256, 256])],
         [f32(n, s) for n, s in [("pitch", [1, 66]), ("yaw", [1, 66]), ("roll", [1, 66]), ("t", [1, 3]),
                                 ("exp", [1, 63]), ("scale", [1, 1]), ("kp", [1, 63])]])
    # Warping: the features' mean, moved by how far the keypoints moved.
    save(folder + "/warping_module.gridsample5d.onnx", [
        mean_of("feature_3d", "fm"), helper.make_node("Sub", ["kp_driving", "kp_source"], ["dk"]),
        mean_of("dk", "dm"), helper.make_node("Add", ["fm", "dm"], ["v"])] +
        expand("v", [1, 256, 64, 64], "out", "o"),
        [f32("feature_3d", [1, 32, 16, 64, 64]), f32("kp_driving", [1, 21, 3]), f32("kp_source", [1, 21, 3])],
        [f32("out", [1, 256, 64, 64])])
    # Generator: one flat grey of the warped value.
    save(folder + "/spade_generator.onnx", [mean_of("feature", "g")] + expand("g", [1, 3, 512, 512], "image", "i"),
         [f32("feature", [1, 256, 64, 64])], [f32("image", [1, 3, 512, 512])])


if __name__ == "__main__":
    {"voice": voice, "portrait": portrait}[sys.argv[1]](sys.argv[2])
