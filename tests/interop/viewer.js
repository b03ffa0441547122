// window.viewer: an RTCPeerConnection as the viewer makes it (a receive-only
// video transceiver, the "control", "control-fast" and "tessaran.adaptive_v2"
// data channels, then the offer), with what the driver reads back: local
// candidates, messages per channel and the inbound video's stats.
'use strict';

const labels = ['control', 'control-fast', 'tessaran.adaptive_v2'];

window.viewer = {
  pc: null,
  channels: {},
  candidates: [],
  gathered: false,
  messages: {'control': [], 'control-fast': [], 'tessaran.adaptive_v2': []},

  // Loopback candidates need the media permission (granted by the browser's
  // fake UI switch): without it Chromium gathers on the default route only.
  async start() {
    const stream = await navigator.mediaDevices.getUserMedia({video: true});
    stream.getTracks().forEach((track) => track.stop());
    const pc = new RTCPeerConnection({iceServers: []});
    this.pc = pc;
    pc.onicecandidate = (event) => {
      if (!event.candidate) {
        this.gathered = true;
        return;
      }
      this.candidates.push({candidate: event.candidate.candidate, sdpMLineIndex: event.candidate.sdpMLineIndex,
                            sdpMid: event.candidate.sdpMid});
    };
    pc.ontrack = (event) => {
      const video = document.getElementById('screen');
      video.srcObject = new MediaStream([event.track]);
      video.play().catch(() => {});
    };
    pc.addTransceiver('video', {direction: 'recvonly'});
    const options = {'control': {ordered: true}, 'control-fast': {ordered: false, maxRetransmits: 0},
                     'tessaran.adaptive_v2': {ordered: true}};
    for (const label of labels) {
      const channel = pc.createDataChannel(label, options[label]);
      channel.binaryType = 'arraybuffer';
      channel.onmessage = (event) => {
        const text = typeof event.data === 'string' ? event.data : new TextDecoder().decode(event.data);
        this.messages[label].push(text);
      };
      this.channels[label] = channel;
    }
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    return pc.localDescription.sdp;
  },

  async answer(sdp) {
    await this.pc.setRemoteDescription({type: 'answer', sdp});
  },

  async addCandidate(candidate) {
    await this.pc.addIceCandidate(candidate);
  },

  channelState(label) {
    return this.channels[label] ? this.channels[label].readyState : 'none';
  },

  send(label, text) {
    this.channels[label].send(text);
  },

  // The inbound video figures and the negotiated codec, from getStats().
  async stats() {
    const report = await this.pc.getStats();
    let inbound = null;
    const codecs = {};
    report.forEach((entry) => {
      if (entry.type === 'inbound-rtp' && entry.kind === 'video') inbound = entry;
      if (entry.type === 'codec') codecs[entry.id] = entry;
    });
    if (!inbound) return null;
    const codec = codecs[inbound.codecId] || {};
    return {
      framesDecoded: inbound.framesDecoded || 0,
      framesDropped: inbound.framesDropped || 0,
      framesReceived: inbound.framesReceived || 0,
      frameWidth: inbound.frameWidth || 0,
      frameHeight: inbound.frameHeight || 0,
      keyFramesDecoded: inbound.keyFramesDecoded || 0,
      jitterBufferDelay: inbound.jitterBufferDelay || 0,
      jitterBufferEmittedCount: inbound.jitterBufferEmittedCount || 0,
      decoderImplementation: inbound.decoderImplementation || '',
      mimeType: codec.mimeType || '',
      sdpFmtpLine: codec.sdpFmtpLine || '',
      connectionState: this.pc.connectionState,
    };
  },

  close() {
    this.pc.close();
  },
};
