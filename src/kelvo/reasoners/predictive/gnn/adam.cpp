// Adam over the layers' parameter and gradient views, in float32 as numpy's arithmetic has it.
#include "kelvo/reasoners/predictive/gnn/gnn_layers.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"

#include <cmath>
#include <string>

namespace kelvo::gnn {

// Takes each array's data pointer once and keeps a reference to the array beside it, so the memory
// outlives the caller's own variables. Gradients must therefore be written in place: a new array
// bound in the layer would not be seen by step(). Both moments start at zero.
Adam::Adam(nb::handle params_and_grads, double rate) : lr(rate) {
	size_t i = 0;
	for (nb::handle pair : params_and_grads) {
		nb::tuple entry = nb::tuple(pair);
		if (entry.size() != 2) {
			raise_error(PyExc_ValueError, "_Adam: each entry is a (parameter, gradient) pair; entry " +
			                                  std::to_string(i) + " is " + repr_text(pair) + ".");
		}
		Slot slot;
		auto param = writable_f32(entry[0], "_Adam's parameter " + std::to_string(i));
		auto grad = writable_f32(entry[1], "_Adam's gradient " + std::to_string(i));
		// step() walks both buffers with one flat index, so a shorter gradient would be read past
		// its end.
		if (param.size() != grad.size()) {
			raise_error(PyExc_ValueError,
			            "_Adam: parameter " + std::to_string(i) + " and its gradient differ in size.");
		}
		for (size_t d = 0; d < param.ndim(); ++d) {
			slot.shape.push_back(param.shape(d));
		}
		slot.param_obj = entry[0];
		slot.grad_obj = entry[1];
		slot.param = param.data();
		slot.grad = grad.data();
		slot.size = param.size();
		slot.m.assign(slot.size, 0.0f);
		slot.v.assign(slot.size, 0.0f);
		slots_.push_back(std::move(slot));
		entries.append(entry);
		++i;
	}
}

// Counts the step before using it, because t = 0 would make both bias corrections zero and divide
// by them. On the first step m / bc1 equals g and v / bc2 equals g * g, so with g = 2 and a rate
// of 0.1 the parameter moves by about 0.1.
void Adam::step() {
	++t;
	// Scalars in float32, as numpy's arithmetic on float32 arrays with Python floats has them.
	float b1 = static_cast<float>(kBeta1), b2 = static_cast<float>(kBeta2);
	float one_b1 = static_cast<float>(1.0 - kBeta1), one_b2 = static_cast<float>(1.0 - kBeta2);
	float bc1 = static_cast<float>(1.0 - std::pow(kBeta1, static_cast<double>(t)));
	float bc2 = static_cast<float>(1.0 - std::pow(kBeta2, static_cast<double>(t)));
	float rate = static_cast<float>(lr), eps = static_cast<float>(kAdamEps);
	// From here on only raw pointers and copied scalars are used; no Python object may be touched
	// until the lock is taken back.
	nb::gil_scoped_release release;
	for (Slot &slot : slots_) {
		float *p = slot.param;
		const float *g = slot.grad;
		float *m = slot.m.data();
		float *v = slot.v.data();
		parallel_rows(static_cast<int64_t>(slot.m.size()), 8, [&](int64_t begin, int64_t end) {
			for (int64_t i = begin; i < end; ++i) {
				m[i] = b1 * m[i] + one_b1 * g[i];
				v[i] = b2 * v[i] + one_b2 * g[i] * g[i];
				// With zero gradients so far, eps turns 0 / 0 into 0 / eps, leaving the parameter
				// where it is.
				p[i] -= rate * (m[i] / bc1) / (std::sqrt(v[i] / bc2) + eps);
			}
		});
	}
}

// Hands out views over the slots' own buffers with self as their owner, so a later step() shows
// through them.
nb::list Adam::moments(nb::handle self, bool second) const {
	nb::list out;
	for (const Slot &slot : slots_) {
		const std::vector<float> &buffer = second ? slot.v : slot.m;
		out.append(f32_view(const_cast<float *>(buffer.data()), slot.shape, self));
	}
	return out;
}

} // namespace kelvo::gnn
