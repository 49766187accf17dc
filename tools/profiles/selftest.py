"""Self-test of the tooling on an untrained, randomly initialised A2 model (a few seconds).

    /usr/bin/python3 selftest.py

1. The flat weight list has 1871 values and round-trips through a .nam file.
2. The written file passes check_nam (form and independent streaming replay
   in uneven blocks) against a fixture made by the PyTorch model.
3. A file whose layer-0 convolution weights are stored tap-major instead of
   (output, input, tap) fails that replay, so the replay does test the order.
4. The streaming replay after 6347 samples of silence (a pre-warm) equals the
   PyTorch model run on an input padded with the receptive history.
"""

import json
import os
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import check_nam  # noqa: E402
import corpus  # noqa: E402
from a2model import A2Model, RECEPTIVE_HISTORY, weight_count  # noqa: E402
from export import FIXTURE_FRAMES, nam_text  # noqa: E402
from train import run_cleared, run_prewarmed  # noqa: E402

DATE = {"year": 2026, "month": 1, "day": 2, "hour": 3, "minute": 4, "second": 5}


def main():
    torch.set_num_threads(1)
    torch.manual_seed(7)
    model = A2Model(0.0123)
    with torch.no_grad():
        model.rechannel.weight.mul_(10.0)
        model.head.weight.mul_(20.0)
    weights = model.export_weights()
    assert len(weights) == weight_count() == 1871
    assert np.float32(weights[-1]) == np.float32(0.0123)

    x = corpus.validation_clip()[:FIXTURE_FRAMES]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "Selftest.nam")
        with open(path, "w") as f:
            f.write(nam_text(weights, 0.5, -16.0, DATE))
        with open(path) as f:
            doc = json.load(f)
        again = A2Model(0.01)
        again.import_weights(doc["weights"])
        assert again.export_weights() == weights, "weights changed through the file"

        x.astype("<f4").tofile(os.path.join(tmp, "validation_input.f32"))
        run_cleared(model, x, double=True).astype("<f4").tofile(os.path.join(tmp, "Selftest.f32"))
        err, rms = check_nam.check_file(path, tmp)
        print("replay of a random model: error %.1e of RMS %.3f" % (err, rms))

        bad = list(doc["weights"])
        conv = np.array(bad[3:3 + 54]).reshape(3, 3, 6)
        bad[3:3 + 54] = conv.transpose(2, 1, 0).reshape(-1).tolist()
        doc_bad = dict(doc, weights=bad)
        with open(path, "w") as f:
            f.write(json.dumps(doc_bad, separators=(",", ":")))
        try:
            check_nam.check_file(path, tmp)
        except check_nam.Failure as e:
            print("tap-major layer-0 weights rejected: %s" % e)
        else:
            raise AssertionError("a wrong weight order passed the replay")

    stream = check_nam.Stream(weights)
    stream.process(np.zeros(RECEPTIVE_HISTORY + 1, np.float32))
    replay = stream.process(x)
    want = run_prewarmed(model, x).astype(np.float64)
    err = np.max(np.abs(replay - want)) / np.sqrt(np.mean(want ** 2))
    assert err < 1e-4, err
    print("pre-warmed replay matches the padded PyTorch run: error %.1e of RMS" % err)
    print("selftest passed")


if __name__ == "__main__":
    main()
