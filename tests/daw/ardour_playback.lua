-- Run by ardour7-lua (headless, "None (Dummy)" backend). HALVORN_STEP picks the step; each
-- step that opens a session runs in its own process (ardour7-lua 7.3 now and then crashes
-- reopening a session in the process that made it, or hangs on exit):
--   excerpt  writes HALVORN_EXCERPT_SAMPLES samples of the mono 16-bit WAV HALVORN_DI, from
--            sample HALVORN_EXCERPT_START, as a 16-bit WAV labelled 44.1 kHz (HALVORN_EXCERPT);
--   prepare  creates a 44.1 kHz session with a mono track holding one region as long as the
--            excerpt (bounced silence: Lua cannot import audio) and HALVORN (HALVORN_FORMAT VST3
--            or LV2) on it, saves, and prints the region's audio file ("SOURCE <path>") for
--            the shell to replace with the excerpt;
--   export   reopens the session and exports the master bus (32-bit float WAV) over the
--            excerpt plus HALVORN_TAIL samples into HALVORN_EXPORT_DIR as played.wav;
--   compare  compares the export with HALVORN_REFERENCE (halvorn render of the excerpt).
-- The verdict of a step is its last line: "RESULT PASS ..." or "RESULT FAIL <why>".
local step = os.getenv("HALVORN_STEP")
local folder = os.getenv("HALVORN_SESSION")
local format = os.getenv("HALVORN_FORMAT") or "VST3"
local name = "halvorn"
local rate = 44100

local function fail(why)
  print("RESULT FAIL " .. why)
end

-- A WAV file's samples as floats in -1..1: { rate, channels, frames, data[channel][frame] }.
-- Reads 16/24-bit PCM and 32-bit float, the formats the DI, halvorn render and the export use.
local function read_wav(path)
  local f = io.open(path, "rb")
  if not f then return nil, "cannot open " .. path end
  local bytes = f:read("a")
  f:close()
  if bytes:sub(1, 4) ~= "RIFF" or bytes:sub(9, 12) ~= "WAVE" then return nil, path .. " is no WAV" end
  local pos, fmt, data = 13, nil, nil
  while pos + 8 <= #bytes do
    local id, size = bytes:sub(pos, pos + 3), string.unpack("<I4", bytes, pos + 4)
    if id == "fmt " then
      local tag, channels, sr, _, _, bits = string.unpack("<I2I2I4I4I2I2", bytes, pos + 8)
      if tag == 0xFFFE then tag = string.unpack("<I2", bytes, pos + 32) end -- extensible: sub-format
      fmt = { tag = tag, channels = channels, rate = sr, bits = bits }
    elseif id == "data" then
      data = { first = pos + 8, size = math.min(size, #bytes - pos - 7) }
    end
    pos = pos + 8 + size + (size % 2)
  end
  if not fmt or not data then return nil, path .. " lacks fmt or data" end
  local width = fmt.bits // 8
  local code
  if fmt.tag == 3 and fmt.bits == 32 then code = "<f"
  elseif fmt.tag == 1 and fmt.bits == 16 then code = "<i2"
  elseif fmt.tag == 1 and fmt.bits == 24 then code = "<i3"
  else return nil, string.format("%s: unsupported format %d/%d bits", path, fmt.tag, fmt.bits) end
  local scale = fmt.tag == 3 and 1 or 1 / (1 << (fmt.bits - 1))
  local frames = data.size // (width * fmt.channels)
  local out = {}
  for c = 1, fmt.channels do out[c] = {} end
  local p = data.first
  for i = 1, frames do
    for c = 1, fmt.channels do
      out[c][i] = string.unpack(code, bytes, p) * scale
      p = p + width
    end
  end
  return { rate = fmt.rate, channels = fmt.channels, frames = frames, data = out, raw = bytes, fmt = fmt, first = data.first }
end

if step == "excerpt" then
  local di, err = read_wav(os.getenv("HALVORN_DI"))
  if not di then return fail(err) end
  if di.fmt.tag ~= 1 or di.fmt.bits ~= 16 or di.channels ~= 1 then return fail("the DI is not 16-bit mono") end
  local start = tonumber(os.getenv("HALVORN_EXCERPT_START"))
  local n = tonumber(os.getenv("HALVORN_EXCERPT_SAMPLES"))
  if start + n > di.frames then return fail("the DI is shorter than the excerpt") end
  -- The DI's own samples, labelled 44.1 kHz: a guitar signal at that rate (8 % lower in pitch
  -- than recorded at 48 kHz), so HALVORN runs at a rate where it reports a latency.
  local pcm = di.raw:sub(di.first + 2 * start, di.first + 2 * (start + n) - 1)
  local f = io.open(os.getenv("HALVORN_EXCERPT"), "wb")
  f:write("RIFF", string.pack("<I4", 36 + #pcm), "WAVE",
          "fmt ", string.pack("<I4I2I2I4I4I2I2", 16, 1, 1, rate, rate * 2, 2, 16),
          "data", string.pack("<I4", #pcm), pcm)
  f:close()
  print("RESULT PASS excerpt of " .. n .. " samples")
  return
end

if step == "compare" then
  local played, err = read_wav(os.getenv("HALVORN_EXPORT_DIR") .. "/played.wav")
  if not played then return fail(err) end
  local ref, err2 = read_wav(os.getenv("HALVORN_REFERENCE"))
  if not ref then return fail(err2) end
  local di = read_wav(os.getenv("HALVORN_EXCERPT"))
  print(string.format("export: %d Hz, %d channels, %d frames; reference: %d frames", played.rate, played.channels, played.frames, ref.frames))
  if played.rate ~= rate then return fail("the export runs at " .. played.rate .. " Hz") end
  local x, y = played.data[1], ref.data[1]
  local peakX, peakY, peakR = 0, 0, 0
  for i = 1, played.frames do peakX = math.max(peakX, math.abs(x[i])) end
  for i = 1, ref.frames do peakY = math.max(peakY, math.abs(y[i])) end
  if played.channels > 1 then for i = 1, played.frames do peakR = math.max(peakR, math.abs(played.data[2][i])) end end
  print(string.format("peak: export left %.6f right %.6f, reference %.6f", peakX, peakR, peakY))
  if peakX < 1e-3 then return fail(string.format("the export is silent (peak %.2g)", peakX)) end
  -- Alignment: the lag (export against reference) of least squared difference, searched over
  -- +-4096 samples on the first 8192 samples holding signal.
  local function first_onset(s, peak)
    for i = 1, #s do if math.abs(s[i]) > 0.1 * peak then return i end end
  end
  local onsetX, onsetY = first_onset(x, peakX), first_onset(y, peakY)
  local w0, w = math.max(1, onsetY - 1024), 8192
  local best, bestLag = math.huge, nil
  for lag = -4096, 4096 do
    local e = 0
    for i = w0, math.min(w0 + w, ref.frames) do
      local j = i + lag
      local d = y[i] - ((j >= 1 and j <= played.frames) and x[j] or 0)
      e = e + d * d
      if e >= best then break end
    end
    if e < best then best, bestLag = e, lag end
  end
  print(string.format("alignment: export against halvorn render %+d samples (least squares); first sample above 10%% of peak: export %d, reference %d",
        bestLag, onsetX - 1, onsetY - 1))
  -- Difference at lag 0 over the excerpt: the largest against the reference's peak, and the
  -- error-to-signal energy ratio (also at +-1 sample, to show what one sample off costs).
  local function esr(lag)
    local e, p = 0, 0
    for i = 1, ref.frames do
      local j = i + lag
      local d = y[i] - ((j >= 1 and j <= played.frames) and x[j] or 0)
      e, p = e + d * d, p + y[i] * y[i]
    end
    return e / p
  end
  local maxDiff, at = 0, 0
  for i = 1, ref.frames do
    local d = math.abs(y[i] - (x[i] or 0))
    if d > maxDiff then maxDiff, at = d, i - 1 end
  end
  local e0 = esr(0)
  print(string.format("max |export - reference| = %.3g (%.3g of the reference peak) at sample %d", maxDiff, maxDiff / peakY, at))
  print(string.format("error-to-signal energy: %.3g at lag 0, %.3g at -1, %.3g at +1", e0, esr(-1), esr(1)))
  if bestLag ~= 0 then return fail(string.format("the export is %+d samples off halvorn render", bestLag)) end
  -- Ardour feeds HALVORN the excerpt bit for bit (without the plug-in the export equals it).
  -- Measured differences (LV2, default settings): the largest, 1.9 % of the peak, where the
  -- float export goes above full scale and halvorn render's 24-bit file clips at it; up to
  -- 0.4 % in the first samples, because Ardour ran the plug-in on silence before the region
  -- (the gate has closed) and halvorn render starts it fresh (with a second of silence before
  -- the excerpt in the reference, 2e-6 there); up to 0.5 % at the loudest pick attack, where
  -- the profiles' networks amplify rounding differences of the hosts' block sizes (two
  -- halvorn renders at 512 and 1000 samples per block differ by 0.05 % there). Energy ratio
  -- 2e-6 in all. 5 % and 1e-4 leave room for that; one sample off costs an energy ratio above
  -- 1e-3.
  if maxDiff > 0.05 * peakY then return fail(string.format("the export differs from halvorn render by %.3g of its peak", maxDiff / peakY)) end
  if e0 > 1e-4 then return fail(string.format("the export's error-to-signal energy is %.3g", e0)) end
  print("RESULT PASS")
  return
end

AudioEngine:set_backend("None (Dummy)", "", "")

-- The prepare step on the new session: the track, its region, HALVORN on it.
local function prepare(s)
  local n = tonumber(os.getenv("HALVORN_EXCERPT_SAMPLES"))
  -- One output: the track feeds the master bus's first input unpanned (unity gain).
  local tracks = s:new_audio_track(1, 1, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  local track = tracks:front()
  local region = track:bounce_range(0, n, ARDOUR.InterThreadInfo(), track:main_outs(), false, "di")
  if region:isnil() then return fail("cannot bounce a region") end
  -- No fades: the region plays the excerpt's samples untouched (Ardour's default fades of 64
  -- samples would shape both ends).
  local ar = region:to_audioregion()
  ar:set_fade_in_active(false)
  ar:set_fade_out_active(false)
  track:playlist():add_region(region, Temporal.timepos_t(0), 1, false, 0, 0, false)
  local ptype = format == "LV2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
  local proc = ARDOUR.LuaAPI.new_plugin(s, "HALVORN", ptype, "")
  if proc:isnil() then return fail("Ardour has no " .. format .. " plug-in named HALVORN") end
  track:add_processor_by_index(proc, 0, nil, true)
  print("latency " .. proc:signal_latency())
  print("SOURCE " .. region:source(0):to_filesource():path())
  s:save_state("", false, false, false, false, false)
  print("RESULT PASS saved")
end

-- The export step on the reopened session.
local function export(s)
  local n = tonumber(os.getenv("HALVORN_EXCERPT_SAMPLES"))
  local tailLen = tonumber(os.getenv("HALVORN_TAIL"))
  local e = s:simple_export()
  if not e:set_preset(os.getenv("HALVORN_PRESET")) then return fail("no export preset " .. os.getenv("HALVORN_PRESET")) end
  e:set_range(0, n + tailLen)
  e:set_folder(os.getenv("HALVORN_EXPORT_DIR"))
  e:set_name("played")
  if not e:check_outputs() then return fail("the master bus has no outputs to export") end
  if not e:run_export() then return fail("the export failed") end
  print("RESULT PASS exported")
end

-- Lua lets go of Ardour's objects (tracks, regions, plug-ins, the export) before the session
-- closes, as in ardour_session.lua: one still held is destroyed at exit, after the session,
-- and crashes ardour7-lua there.
local function run_then_close(work, s)
  work(s)
  collectgarbage()
  collectgarbage()
  close_session()
end

if step == "prepare" then
  local s = create_session(folder, name, rate)
  if not s then return fail("cannot create the session") end
  run_then_close(prepare, s)
elseif step == "export" then
  local s = load_session(folder, name)
  if not s then return fail("cannot reopen the session") end
  run_then_close(export, s)
end
