-- Run by ardour7-lua (headless, "None (Dummy)" backend). Two steps, each in its own process
-- (ardour7-lua 7.3 now and then crashes reopening a session in the process that saved it):
--   HALVORN_STEP=save   creates a 44.1 kHz session, a mono track with HALVORN (HALVORN_FORMAT
--                       VST3 or LV2), checks the latency Ardour reports for it against
--                       HALVORN_LATENCY, sets every control to a non-default value, saves;
--   HALVORN_STEP=check  reopens it and compares every value with what the save step set.
-- The verdict is the last line: "RESULT PASS" or "RESULT FAIL <why>"; the exit code is not
-- one (ardour7-lua 7.3 sometimes hangs after closing a reopened session).
local step = os.getenv("HALVORN_STEP")
local folder = os.getenv("HALVORN_SESSION")
local format = os.getenv("HALVORN_FORMAT") or "VST3"
local name = "halvorn"

-- Every control of the plug-in, each away from its default, as Ardour hands VST3 parameters
-- over: normalised 0..1. Profiles are index / 19 of the twenty; switches 0 or 1.
local wanted = {
  { label = "Input",       value = 0.75 },
  { label = "Pedal A",     value = 2 / 19 },   -- third profile (default: the first)
  { label = "A Mix",       value = 0.25 },
  { label = "A Bypass",    value = 1 },
  { label = "Pedal B",     value = 7 / 19 },   -- eighth profile (default: the eleventh)
  { label = "B Mix",       value = 0.8 },
  { label = "B Bypass",    value = 0 },
  { label = "Gate Thresh", value = 0.6 },
  { label = "Gate On",     value = 0 },
  { label = "Tight",       value = 0.4 },
  { label = "Tone",        value = 0.3 },
  { label = "Mid",         value = 0.65 },
  { label = "Shape",       value = 0.2 },
  { label = "Output",      value = 0.35 },
}

local function fail(why)
  print("RESULT FAIL " .. why)
end

local function controls(plugin)
  -- label -> control-input index (what set/get_processor_param take) and port number
  local found = {}
  local n = 0
  for j = 0, plugin:parameter_count() - 1 do
    if plugin:parameter_is_input(j) and plugin:parameter_is_control(j) then
      found[plugin:parameter_label(j)] = { index = n, port = j }
      n = n + 1
    end
  end
  return found, n
end

local function halvorn_on(track)
  local i = 0
  while true do
    local proc = track:nth_plugin(i)
    if proc:isnil() then return nil end
    local pi = proc:to_insert()
    if not pi:isnil() and pi:plugin(0):name() == "HALVORN" then return proc, pi end
    i = i + 1
  end
end

AudioEngine:set_backend("None (Dummy)", "", "")

if step == "save" then
  local s = create_session(folder, name, 44100)
  if not s then return fail("cannot create the session") end
  local tracks = s:new_audio_track(1, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  local track = tracks:front()
  local ptype = format == "LV2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
  local proc = ARDOUR.LuaAPI.new_plugin(s, "HALVORN", ptype, "")
  if proc:isnil() then close_session(); return fail("Ardour has no " .. format .. " plug-in named HALVORN") end
  track:add_processor_by_index(proc, 0, nil, true)
  -- The latency Ardour compensates for the plug-in, against HALVORN's own at 44.1 kHz.
  local latency = proc:signal_latency()
  print("latency " .. latency)
  local expected = tonumber(os.getenv("HALVORN_LATENCY") or "")
  if latency ~= expected then
    close_session(); return fail("Ardour reports a latency of " .. latency .. " samples, HALVORN " .. tostring(expected))
  end
  local pi = proc:to_insert()
  local byLabel, count = controls(pi:plugin(0))
  print("controls " .. count)
  for _, w in ipairs(wanted) do
    local c = byLabel[w.label]
    if not c then close_session(); return fail("no control labelled " .. w.label) end
    ARDOUR.LuaAPI.set_processor_param(proc, c.index, w.value)
    print(string.format("set %s = %.6f", w.label, ARDOUR.LuaAPI.get_processor_param(proc, c.index, true)))
  end
  s:save_state("", false, false, false, false, false)
  print("SAVED")
  close_session()
elseif step == "check" then
  local s = load_session(folder, name)
  if not s then return fail("cannot reopen the session") end
  local track = s:route_by_name("Guitar")
  if track:isnil() then close_session(); return fail("track Guitar missing after reopening") end
  local proc, pi = halvorn_on(track)
  if not proc then close_session(); return fail("HALVORN missing on the reopened track") end
  local byLabel = controls(pi:plugin(0))
  local bad = {}
  for _, w in ipairs(wanted) do
    local c = byLabel[w.label]
    local v = ARDOUR.LuaAPI.get_processor_param(proc, c.index, true)
    print(string.format("reopened %s = %.6f", w.label, v))
    -- Continuous parameters snap to their step (Shape: 0.001 on a skewed range, up to 6e-4
    -- normalised); every value set is further than 0.05 from its default.
    if math.abs(v - w.value) > 1e-3 then table.insert(bad, string.format("%s=%.6f (want %.6f)", w.label, v, w.value)) end
  end
  if #bad == 0 then print("RESULT PASS") else fail(table.concat(bad, "; ")) end
  close_session()
end
