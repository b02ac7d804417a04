# SPDX-License-Identifier: MIT
"""Demucs as one exported network on ONNX Runtime: the engine's graph executor.

The network takes a mixture [1, channels, samples] and returns the sources
[1, sources, channels, samples]. `OnnxDemucs.separate` runs it segment by
segment for each random shift, averages the shifts, and reports each segment to
an optional progress callback the way Demucs does.
"""
import numpy as np
import onnxruntime as ort

_PROVIDERS = {
    "cpu": "CPUExecutionProvider",
    "directml": "DmlExecutionProvider",
    "coreml": "CoreMLExecutionProvider",
}
_RATE = 44100
_SEGMENT = 10 * _RATE  # samples per run when the network accepts any length
_MAX_SHIFT = _RATE // 2


class OnnxDemucs:
    def __init__(self, path, provider, sources, device_id=None):
        name = _PROVIDERS.get(provider)
        if name is None:
            raise ValueError(f"unknown ONNX provider: {provider}")
        if name not in ort.get_available_providers():
            raise RuntimeError(f"ONNX Runtime has no {name} on this machine")
        options = {"device_id": int(device_id)} if device_id is not None and provider == "directml" else {}
        providers = [(name, options)] if options else [name]
        if name != "CPUExecutionProvider":
            providers.append("CPUExecutionProvider")
        self.sources = tuple(sources)
        self._session = ort.InferenceSession(str(path), providers=providers)
        self._input = self._session.get_inputs()[0]
        length = self._input.shape[-1]
        self._segment = length if isinstance(length, int) and length > 0 else _SEGMENT
        out_shape = self._session.get_outputs()[0].shape
        if len(out_shape) != 4 or (isinstance(out_shape[1], int) and out_shape[1] != len(self.sources)):
            raise ValueError(f"network output {out_shape} does not hold {len(self.sources)} sources")

    def _run(self, chunk):
        length = chunk.shape[-1]
        if length < self._segment and self._segment != _SEGMENT:
            chunk = np.pad(chunk, ((0, 0), (0, self._segment - length)))
        out = self._session.run(None, {self._input.name: chunk[None].astype(np.float32, copy=False)})[0]
        if out.shape[1] != len(self.sources):
            raise ValueError(f"network gave {out.shape[1]} sources, expected {len(self.sources)}")
        return out[0, :, :, :length]

    def separate(self, mix, shifts=1, callback=None):
        mix = np.ascontiguousarray(mix, dtype=np.float32)
        if mix.ndim != 2:
            raise ValueError(f"mixture must be (channels, samples), got {mix.shape}")
        channels, length = mix.shape
        shifts = max(1, int(shifts))
        total = np.zeros((len(self.sources), channels, length), dtype=np.float32)
        rng = np.random.default_rng()
        padded = np.pad(mix, ((0, 0), (_MAX_SHIFT, _MAX_SHIFT))) if shifts > 1 else mix
        for shift_idx in range(shifts):
            offset = int(rng.integers(0, _MAX_SHIFT)) if shifts > 1 else 0
            source = padded[:, offset:offset + length + (_MAX_SHIFT if shifts > 1 else 0)]
            out = np.zeros((len(self.sources), channels, source.shape[-1]), dtype=np.float32)
            for start in range(0, source.shape[-1], self._segment):
                report = {"audio_length": length, "shift_idx": shift_idx, "shifts": shifts}
                if callback is not None:  # the position reached within this shift
                    callback({**report, "segment_offset": min(start, length), "state": "start"})
                out[:, :, start:start + self._segment] = self._run(source[:, start:start + self._segment])
                if callback is not None:
                    callback({**report, "segment_offset": min(start + self._segment, length), "state": "end"})
            if shifts > 1:
                lead = _MAX_SHIFT - offset
                total += out[:, :, lead:lead + length]
            else:
                total += out
        return total / shifts
