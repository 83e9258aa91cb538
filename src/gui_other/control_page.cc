#include "gui_other/control_page.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "platform/html.h"
#include "process/identity.h"

namespace quillon {
namespace {

constexpr std::string_view kMakerStudio = "Tarsel Studio";
constexpr std::string_view kMakerCompany = "Tarsel";
constexpr std::string_view kMakerURL = "https://tarsel.studio";
constexpr std::string_view kMakerHost = "tarsel.studio";

constexpr std::string_view kAndroidHint =
    "You can leave this Control Center; the Agent continues while Android allows it to run. "
    "Reopen Quillon from the app icon to restore control.";
constexpr std::string_view kLinuxHint =
    "Closing this Control Center does not stop the Agent. Double-click the Quillon executable "
    "again to restore it.";

// {{NAME}} marks a value filled in by controlPage(). Every value reaching the page from the
// server goes through this template; everything the status reply brings is set by the script
// through textContent, so no reply value is ever parsed as markup.
constexpr std::string_view kTemplate = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillon {{EDITION}}</title>
<style>
*{box-sizing:border-box}
html,body{margin:0}
body{background:#050b10;color:#d9fbff;font-family:system-ui,-apple-system,"Segoe UI",Roboto,Ubuntu,Cantarell,"Noto Sans",sans-serif;font-size:15px;line-height:1.45;padding:28px 14px}
a{color:#63efff}
.panel{max-width:850px;margin:0 auto;padding:26px;border:1px solid #1b7180;border-radius:16px;background:linear-gradient(160deg,#0e2832 0%,#08171e 55%,#050d12 100%);box-shadow:0 24px 70px rgba(0,0,0,.65),0 0 42px rgba(27,113,128,.2)}
.brand{font-size:28px;font-weight:800;color:#67f2ff;letter-spacing:.02em}
.subtitle{opacity:.72;margin-top:4px}
.panel>p{margin:10px 0 0}
#status{margin:20px 0;padding:14px 16px;border-radius:12px;background:#06262d;border:1px solid #114d57}
#status .state{font-weight:700;margin-bottom:6px}
#status .running{color:#70ff9b}
#status .stopped{color:#ffb66d}
#status .details{font-family:ui-monospace,SFMono-Regular,"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:13px;white-space:pre-wrap;overflow-wrap:anywhere}
.row{display:flex;flex-wrap:wrap;gap:10px;margin:12px 0}
.btn{display:inline-block;border:1px solid transparent;border-radius:10px;padding:11px 16px;background:#0c5c69;color:#fff;font:inherit;font-weight:700;line-height:1.2;text-decoration:none;cursor:pointer}
.btn.secondary{background:#0b1a22;border-color:#1d3c47}
.btn.danger{background:#712b30}
.btn:disabled{opacity:.45;cursor:not-allowed}
details{margin:18px 0;padding:12px 14px;border-radius:12px;background:#08161d;border:1px solid #123c46}
summary{cursor:pointer;font-weight:700}
.token-label{display:block;margin:12px 0 6px}
.token-row{display:grid;grid-template-columns:minmax(0,1fr) auto;gap:10px;align-items:center}
#token{width:100%;padding:10px 12px;font:inherit;font-size:16px;color:#d9fbff;background:#040a0e;border:1px solid #1b7180;border-radius:10px}
.hint{margin:18px 0;padding:10px 14px;border-left:4px solid #42d6e7;border-radius:0 10px 10px 0;background:#071a21}
footer{margin-top:20px;font-size:12px;opacity:.6;text-align:center}
@media (max-width:520px){body{padding:12px 8px}.panel{padding:18px 14px}}
</style>
</head>
<body>
<main class="panel">
<div class="brand">Quillon {{EDITION}}</div>
<div class="subtitle">{{MAKER}} · Network Monitoring + Local Radio / Recorder Bridge</div>
<div id="status">Loading Agent status…</div>
<div class="row">
<a class="btn" href="http://127.0.0.1:8765/dashboard">OPEN QUILLON</a>
<button type="button" class="btn" id="start">START</button>
<button type="button" class="btn secondary" id="stop">STOP</button>
<button type="button" class="btn danger" id="exit">END / EXIT</button>
</div>
<div class="row">
<button type="button" class="btn secondary" id="recordings">OPEN RECORDINGS</button>
<button type="button" class="btn secondary" id="about">ABOUT</button>
</div>
<details>
<summary>Advanced - Developer / Recovery</summary>
<label class="token-label" for="token"><b>DEVICE TOKEN</b></label>
<div class="token-row">
<input type="password" id="token" placeholder="Paste or replace a recovery token" autocomplete="off" autocapitalize="off" spellcheck="false">
<button type="button" class="btn secondary" id="show">SHOW</button>
</div>
<div class="row">
<button type="button" class="btn" id="save">SAVE RECOVERY TOKEN</button>
<a class="btn secondary" href="http://127.0.0.1:8765/connect">PAIR / RECONNECT</a>
</div>
</details>
<div class="hint">{{HINT}}</div>
<footer>{{MAKER}} · <a href="{{MAKER_URL}}" target="_blank" rel="noopener noreferrer">{{MAKER_HOST}}</a> · Quillon {{EDITION}}</footer>
</main>
<script>
(() => {
  'use strict';
  const byId = (id) => document.getElementById(id);
  const statusBox = byId('status');
  const startButton = byId('start');
  const stopButton = byId('stop');
  const tokenInput = byId('token');
  const showButton = byId('show');
  const aboutText = [
    'Quillon {{EDITION}} ({{VERSION}})',
    '',
    'Automatic pairing, network monitoring, and local radio/recorder bridge.',
    '',
    '{{MAKER}} · {{MAKER_COMPANY}}',
    '{{MAKER_URL}}',
    '',
    'Recordings stay on this device.',
  ].join('\n');

  // Every call goes through here: a non-success status fails with the server's plain-text
  // message (its trailing line break dropped), or the status text when there is none.
  async function request(path, options) {
    const response = await fetch(path, Object.assign({ cache: 'no-store' }, options));
    const text = await response.text();
    if (!response.ok) {
      throw new Error(text.replace(/\r?\n$/, '') || response.statusText);
    }
    try {
      return JSON.parse(text);
    } catch (notJSON) {
      return text;
    }
  }

  function post(path) {
    return request(path, { method: 'POST' });
  }

  function postToken(token) {
    return request('/api/token', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token: token }),
    });
  }

  function render(s) {
    const state = document.createElement('div');
    state.className = 'state ' + (s.running ? 'running' : 'stopped');
    state.textContent = s.cloud_ok ? 'CLOUD CONNECTED' : 'CLOUD WAITING';
    const details = document.createElement('div');
    details.className = 'details';
    details.textContent = [
      'Monitoring: ' + (s.running ? 'ACTIVE' : 'STOPPED'),
      'Radio bridge: ' + (s.running ? 'READY' : 'STOPPED'),
      'Device: ' + (s.device_name || 'This computer'),
      'Account: ' + (s.account_email || 'Login required'),
      'Platform: ' + s.platform + ' / ' + s.arch,
    ].join('\n');
    statusBox.replaceChildren(state, details);
    startButton.disabled = !!s.running;
    stopButton.disabled = !s.running;
  }

  async function refresh() {
    try {
      render(await request('/api/status'));
    } catch (error) {
      statusBox.textContent = 'Control error: ' + error.message;
    }
  }

  byId('save').addEventListener('click', async () => {
    try {
      await postToken(tokenInput.value.trim());
      tokenInput.value = '';
      await refresh();
      alert('Device token saved locally.');
    } catch (error) {
      alert(error.message);
    }
  });

  // A token in the field is stored first, so a rejected token never starts the core.
  startButton.addEventListener('click', async () => {
    try {
      const token = tokenInput.value.trim();
      if (token !== '') await postToken(token);
      await post('/api/start');
      tokenInput.value = '';
      await refresh();
    } catch (error) {
      alert(error.message);
    }
  });

  stopButton.addEventListener('click', async () => {
    try {
      await post('/api/stop');
      await refresh();
    } catch (error) {
      alert(error.message);
    }
  });

  byId('recordings').addEventListener('click', async () => {
    try {
      const reply = await post('/api/open-recordings');
      if (reply && reply.message) alert(reply.message);
    } catch (error) {
      alert(error.message);
    }
  });

  byId('about').addEventListener('click', () => alert(aboutText));

  showButton.addEventListener('click', () => {
    const reveal = tokenInput.type === 'password';
    tokenInput.type = reveal ? 'text' : 'password';
    showButton.textContent = reveal ? 'HIDE' : 'SHOW';
  });

  function showStopped() {
    const panel = document.createElement('main');
    panel.className = 'panel';
    const title = document.createElement('div');
    title.className = 'brand';
    title.textContent = 'Quillon stopped';
    const note = document.createElement('p');
    note.textContent = 'You can close this window.';
    panel.append(title, note);
    document.body.replaceChildren(panel);
  }

  let timer = 0;
  byId('exit').addEventListener('click', async () => {
    if (!confirm('Stop Quillon and exit completely?')) return;
    clearInterval(timer);
    try {
      await post('/api/exit');
    } catch (gone) {
      // The process may have ended already; either way it is stopped now.
    }
    showStopped();
  });

  refresh();
  timer = setInterval(refresh, 1500);
})();
</script>
</body>
</html>
)page";

// Copies `text`, replacing each {{NAME}} by its value in `values`; names without a value stay.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size() + 512);
  while (!text.empty()) {
    const size_t open = text.find("{{");
    if (open == std::string_view::npos) break;
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 2, close - open - 2);
    out.append(text.substr(0, open));
    bool found = false;
    for (const auto& [key, value] : values) {
      if (key == name) {
        out.append(value);
        found = true;
        break;
      }
    }
    if (!found) out.append(text.substr(open, close + 2 - open));
    text.remove_prefix(close + 2);
  }
  out.append(text);
  return out;
}

}  // namespace

std::string controlPageEscape(std::string_view text) { return escapeHTML(text, "&#34;"); }

std::string controlPage() {
  const std::string hint =
      controlPageEscape(platformKind() == "android" ? kAndroidHint : kLinuxHint);
  return fill(kTemplate, {{"EDITION", kEdition},
                          {"VERSION", kVersion},
                          {"MAKER", kMakerStudio},
                          {"MAKER_COMPANY", kMakerCompany},
                          {"MAKER_URL", kMakerURL},
                          {"MAKER_HOST", kMakerHost},
                          {"HINT", hint}});
}

}  // namespace quillon
