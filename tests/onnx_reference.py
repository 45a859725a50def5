"""ONNX Runtime as the reference of native inference, with exact integer products: its own
MatMulInteger adds u8 x s8 products in pairs saturated at 16 bits on CPUs without VNNI, where the
engine's sums are exact."""
import onnx
from onnx import TensorProto, helper


def exact_integer_products(model_bytes):
    """The model with each MatMulInteger written as int32 casts, zero-point subtractions and a
    MatMul, which ONNX Runtime adds exactly."""
    model = onnx.load_from_string(model_bytes)
    nodes = []
    for node in model.graph.node:
        if node.op_type != "MatMulInteger":
            nodes.append(node)
            continue
        sides = []
        for k, side in enumerate(node.input[:2]):
            cast = f"{node.output[0]}_side{k}"
            nodes.append(helper.make_node("Cast", [side], [cast], to=TensorProto.INT32))
            if len(node.input) > k + 2 and node.input[k + 2]:
                nodes.append(helper.make_node("Cast", [node.input[k + 2]], [cast + "_zero"], to=TensorProto.INT32))
                nodes.append(helper.make_node("Sub", [cast, cast + "_zero"], [cast + "_centred"]))
                cast += "_centred"
            sides.append(cast)
        nodes.append(helper.make_node("MatMul", sides, list(node.output)))
    del model.graph.node[:]
    model.graph.node.extend(nodes)
    return model.SerializeToString()
