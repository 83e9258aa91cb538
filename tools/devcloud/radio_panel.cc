#include "radio_panel.h"

namespace quillon::devcloud {

namespace {

// The panel talks to the agent's bridge straight from the browser, as the cloud web application
// does: this page's origin (http://127.0.0.1:<port>) is one the bridge admits. Every text that
// came from the bridge or the directory goes in through textContent, never as markup.
constexpr char kPanel[] = R"html(<section class="panel" id="radio-panel"><h2>Radio</h2>
<form id="radio-search-form">
<label>Station search <input type="text" id="radio-q" placeholder="jazz"></label>
<button type="submit" id="radio-search">Search</button>
</form>
<ul id="radio-results"></ul>
<form id="radio-url-form">
<label>Stream address <input type="text" id="radio-url" placeholder="https://example.org/stream.mp3"></label>
<button type="submit" id="radio-play">Play</button>
</form>
<audio id="radio-audio" controls crossorigin="anonymous"></audio>
<div>
<button type="button" id="radio-record" disabled>Record</button>
<button type="button" id="radio-stop" disabled>Stop and save</button>
</div>
<p id="radio-status" class="muted">Search for a station or enter a stream address.</p>
<h2>Recordings</h2>
<p id="radio-records-summary" class="muted"></p>
<button type="button" id="radio-refresh">Refresh</button>
<table id="radio-records"></table>
<script>
(() => {
  const bridge = 'http://127.0.0.1:8765';
  const $ = (id) => document.getElementById(id);
  const audio = $('radio-audio');
  let recorder = null;
  let chunks = [];

  function status(text, bad) {
    $('radio-status').textContent = text;
    $('radio-status').className = bad ? 'bad' : 'muted';
  }

  async function bridgeJSON(path, options) {
    const reply = await fetch(bridge + path, {cache: 'no-store', ...options});
    let body = {};
    try {
      body = await reply.json();
    } catch (e) {}
    return {ok: reply.ok, status: reply.status, body};
  }

  function failure(reply) {
    return reply.body.message || reply.body.error || 'HTTP ' + reply.status;
  }

  async function play(url, name) {
    status('Opening ' + name + '...');
    try {
      const reply = await bridgeJSON('/radio/ticket', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({url}),
      });
      if (!reply.ok) {
        status('Cannot play ' + name + ': ' + failure(reply), true);
        return;
      }
      audio.src = bridge + '/radio/stream?ticket=' + encodeURIComponent(reply.body.ticket);
      await audio.play();
      status('Playing ' + name);
      $('radio-record').disabled = recorder !== null;
    } catch (e) {
      status('Cannot play ' + name + ': ' + e.message, true);
    }
  }

  $('radio-search-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const q = $('radio-q').value.trim();
    const list = $('radio-results');
    list.replaceChildren();
    if (!q) {
      status('Enter a search text.', true);
      return;
    }
    status('Searching...');
    try {
      const reply = await bridgeJSON('/radio/search?limit=20&q=' + encodeURIComponent(q));
      if (!reply.ok) {
        status('Search failed: ' + failure(reply), true);
        return;
      }
      for (const station of reply.body.results) {
        const item = document.createElement('li');
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = 'Play';
        button.addEventListener('click', () => play(station.url, station.name));
        const details = [station.codec, station.bitrate ? station.bitrate + ' kbit/s' : '',
                         station.country, station.genre].filter(Boolean).join(' · ');
        item.append(button, ' ' + station.name + (details ? ' · ' + details : ''));
        list.append(item);
      }
      status(reply.body.results.length === 0 ? 'No stations found.'
                                             : reply.body.results.length + ' stations');
    } catch (e) {
      status('Bridge not reachable: ' + e.message, true);
    }
  });

  $('radio-url-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const url = $('radio-url').value.trim();
    if (url) play(url, url);
  });

  $('radio-record').addEventListener('click', () => {
    let stream;
    try {
      stream = audio.captureStream();
      const type = MediaRecorder.isTypeSupported('audio/webm') ? 'audio/webm' : '';
      recorder = new MediaRecorder(stream, type ? {mimeType: type} : {});
    } catch (e) {
      status('Cannot record: ' + e.message, true);
      return;
    }
    chunks = [];
    recorder.ondataavailable = (event) => {
      if (event.data.size > 0) chunks.push(event.data);
    };
    recorder.onstop = save;
    recorder.start(250);
    $('radio-record').disabled = true;
    $('radio-stop').disabled = false;
    status('Recording...');
  });

  $('radio-stop').addEventListener('click', () => {
    $('radio-stop').disabled = true;
    if (recorder) recorder.stop();
  });

  async function save() {
    const type = recorder.mimeType || 'audio/webm';
    recorder = null;
    $('radio-record').disabled = !audio.src;
    const blob = new Blob(chunks, {type});
    const stamp = new Date().toISOString().replace(/[:.]/g, '-');
    const name = 'radio-' + stamp + (type.includes('ogg') ? '.ogg' : '.webm');
    status('Saving ' + blob.size + ' bytes...');
    try {
      const reply = await bridgeJSON('/api/record?dir=radio&name=' + encodeURIComponent(name), {
        method: 'POST',
        headers: {'Content-Type': type},
        body: blob,
      });
      if (reply.ok) {
        status('Saved ' + reply.body.relative_path + ' (' + reply.body.size + ' bytes)');
      } else {
        status('Save failed: ' + failure(reply), true);
      }
    } catch (e) {
      status('Save failed: ' + e.message, true);
    }
    refresh();
  }

  async function refresh() {
    const table = $('radio-records');
    try {
      const reply = await bridgeJSON('/api/records');
      if (!reply.ok) {
        $('radio-records-summary').textContent = 'Listing failed: ' + failure(reply);
        return;
      }
      const rows = [];
      for (const record of reply.body.records) {
        const row = document.createElement('tr');
        for (const text of [record.relative_path, record.size + ' bytes',
                            new Date(record.ts * 1000).toLocaleString()]) {
          const cell = document.createElement('td');
          cell.textContent = text;
          row.append(cell);
        }
        rows.push(row);
      }
      table.replaceChildren(...rows);
      const noun = reply.body.count === 1 ? ' recording in ' : ' recordings in ';
      $('radio-records-summary').textContent = reply.body.count + noun + reply.body.recordings_dir;
    } catch (e) {
      $('radio-records-summary').textContent = 'Bridge not reachable: ' + e.message;
    }
  }

  $('radio-refresh').addEventListener('click', refresh);
  refresh();
})();
</script>
</section>)html";

}  // namespace

std::string radioPanelHTML() { return kPanel; }

}  // namespace quillon::devcloud
