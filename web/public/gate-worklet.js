// The microphone's noise gate, run on the audio thread: the signal passes while its level is
// above the threshold (dBFS) and for a hold time after it falls below; the gain moves smoothly
// (attack and release) so that the gate does not click. Tells the page when it opens or closes.
class NoiseGate extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    return [
      { name: 'threshold', defaultValue: -50, minValue: -100, maxValue: 0, automationRate: 'k-rate' },
      { name: 'hold', defaultValue: 0.25, minValue: 0, maxValue: 2, automationRate: 'k-rate' },
    ];
  }

  constructor() {
    super();
    this.gain = 0;
    this.heldUntil = 0;
    this.open = false;
    // Per-sample gain steps: open within about 5 ms, close within about 60 ms.
    this.attack = 1 / (0.005 * sampleRate);
    this.release = 1 / (0.06 * sampleRate);
  }

  process(inputs, outputs, parameters) {
    const input = inputs[0];
    const output = outputs[0];
    if (!input || input.length === 0) return true;
    const n = input[0].length;
    let sum = 0;
    for (const ch of input) for (let i = 0; i < n; i++) sum += ch[i] * ch[i];
    const rms = Math.sqrt(sum / (n * input.length));
    const db = rms > 0 ? 20 * Math.log10(rms) : -Infinity;
    if (db >= parameters.threshold[0]) this.heldUntil = currentTime + parameters.hold[0];
    const open = currentTime < this.heldUntil;
    if (open !== this.open) {
      this.open = open;
      this.port.postMessage({ open });
    }
    const target = open ? 1 : 0;
    for (let i = 0; i < n; i++) {
      if (this.gain < target) this.gain = Math.min(target, this.gain + this.attack);
      else if (this.gain > target) this.gain = Math.max(target, this.gain - this.release);
      for (let c = 0; c < output.length; c++) output[c][i] = (input[c] ?? input[0])[i] * this.gain;
    }
    return true;
  }
}

registerProcessor('noise-gate', NoiseGate);
