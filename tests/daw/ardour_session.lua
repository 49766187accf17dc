-- Run by ardour7-lua (headless, "None (Dummy)" backend). Two steps, each in its own process
-- (ardour7-lua 7.3 now and then crashes reopening a session in the process that saved it):
--   HALVORN_STEP=save   creates a 44.1 kHz session, a mono track with HALVORN (HALVORN_FORMAT
--                       VST3 or LV2), checks the latency Ardour reports for it against
--                       HALVORN_LATENCY, sets every control to a non-default value, saves;
--   HALVORN_STEP=check  reopens it and compares every value with what the save step set.
-- VST3: Ardour's parameter values (normalised 0..1, as Ardour hands them over) after
-- reopening. LV2: HALVORN publishes its parameters as patch properties, which Ardour shows
-- as property controls taking the parameters' own units but reading back only what the
-- plug-in last announced. So the check step reads what the reopened plug-in holds from the
-- plug-in itself: it moves one control to a marker value, saves again, and decodes the state
-- the plug-in wrote for that save (JUCE's parameter XML inside Ardour's state.ttl): every
-- other value must be the one the save step set.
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
  { label = "Cab On",      value = 1 },
  { label = "Cabinet",     value = 3 / 8 },    -- fourth of the nine cabinets
  { label = "Cab Mix",     value = 0.6 },
}

-- The same non-default values in the parameters' own units, by ID, for LV2's property
-- controls; the marker is what the check step moves "output" to before saving again.
local wantedLv2 = {
  { id = "input", value = 7.5 },
  { id = "pedalAProfile", value = 2 },
  { id = "pedalAMix", value = 0.25 },
  { id = "pedalABypass", value = 1 },
  { id = "pedalBProfile", value = 7 },
  { id = "pedalBMix", value = 0.8 },
  { id = "pedalBBypass", value = 0 },
  { id = "gateThreshold", value = -40 },
  { id = "gateActive", value = 0 },
  { id = "tight", value = 0.24 },
  { id = "tone", value = -40 },
  { id = "mid", value = 2.4 },
  { id = "shape", value = 2 },
  { id = "output", value = -3.6 },
  { id = "cabActive", value = 1 },
  { id = "cabChoice", value = 3 },
  { id = "cabMix", value = 60 },
}
local marker = { id = "output", value = 5.5 }
local propertyPrefix = "property-https://www.halvorn.example/plugins/halvorn:"

local function fail(why)
  print("RESULT FAIL " .. why)
end

-- LV2 property controls by parameter ID.
local function properties(proc)
  local found = {}
  local auto = proc:to_automatable()
  for p in auto:all_automatable_params():iter() do
    local ac = auto:automation_control(p, false)
    if not ac:isnil() and ac:name():sub(1, #propertyPrefix) == propertyPrefix then
      found[ac:name():sub(#propertyPrefix + 1)] = ac
    end
  end
  return found
end

-- Lets the running engine deliver queued property changes to the plug-in (and the
-- plug-in restore itself), about half a second.
local function settle()
  for _ = 1, 10 do ARDOUR.LuaAPI.usleep(50000) end
end

-- JUCE's MemoryBlock text form, "<size>.<chars>": 6 bits per character of its alphabet,
-- least significant bit first.
local function juce_base64_decode(s)
  local size, chars = s:match("^(%d+)%.(.*)$")
  if not size then return nil end
  size = tonumber(size)
  local alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
  local index = {}
  for i = 1, #alphabet do index[alphabet:sub(i, i)] = i - 1 end
  local bytes = {}
  for i = 1, size do bytes[i] = 0 end
  for i = 1, #chars do
    local v = index[chars:sub(i, i)]
    if v == nil then return nil end
    for b = 0, 5 do
      local pos = (i - 1) * 6 + b
      local byte = pos // 8 + 1
      if byte <= size and (v >> b) & 1 == 1 then bytes[byte] = bytes[byte] | (1 << (pos % 8)) end
    end
  end
  for i = 1, size do bytes[i] = string.char(bytes[i]) end
  return table.concat(bytes)
end

-- The parameter values in the newest state Ardour saved for the plug-in (plugins/<id>/stateN),
-- and that state's folder.
local function newest_state()
  local newest, number = nil, -1
  local listing = io.popen('ls -d "' .. folder .. '"/plugins/*/state* 2> /dev/null')
  for dir in listing:lines() do
    local n = tonumber(dir:match("state(%d+)$") or "")
    if n and n > number then newest, number = dir, n end
  end
  listing:close()
  if not newest then return nil, "no saved plug-in state" end
  local f = io.open(newest .. "/state.ttl", "r")
  if not f then return nil, "no state.ttl in " .. newest end
  local ttl = f:read("a")
  f:close()
  local encoded = ttl:match('StateString> "([^"]*)"')
  local xml = encoded and juce_base64_decode(encoded)
  if not xml then return nil, "no HALVORN state in " .. newest .. "/state.ttl" end
  local values = {}
  for id, value in xml:gmatch('<PARAM id="([^"]+)" value="([^"]+)"') do values[id] = tonumber(value) end
  return values, newest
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

-- The save step on the new session: the track, HALVORN on it, its latency, every control set.
local function save(s)
  local tracks = s:new_audio_track(1, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  local track = tracks:front()
  local ptype = format == "LV2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
  local proc = ARDOUR.LuaAPI.new_plugin(s, "HALVORN", ptype, "")
  if proc:isnil() then return fail("Ardour has no " .. format .. " plug-in named HALVORN") end
  track:add_processor_by_index(proc, 0, nil, true)
  -- The latency Ardour compensates for the plug-in, against HALVORN's own at 44.1 kHz.
  local latency = proc:signal_latency()
  print("latency " .. latency)
  local expected = tonumber(os.getenv("HALVORN_LATENCY") or "")
  if latency ~= expected then
    return fail("Ardour reports a latency of " .. latency .. " samples, HALVORN " .. tostring(expected))
  end
  if format == "LV2" then
    local byId = properties(proc)
    for _, w in ipairs(wantedLv2) do
      local ac = byId[w.id]
      if not ac then return fail("no property control for " .. w.id) end
      ac:set_value(w.value, PBD.GroupControlDisposition.NoGroup)
      print(string.format("set %s = %g", w.id, w.value))
    end
    settle()
  else
    local pi = proc:to_insert()
    local byLabel, count = controls(pi:plugin(0))
    print("controls " .. count)
    for _, w in ipairs(wanted) do
      local c = byLabel[w.label]
      if not c then return fail("no control labelled " .. w.label) end
      ARDOUR.LuaAPI.set_processor_param(proc, c.index, w.value)
      print(string.format("set %s = %.6f", w.label, ARDOUR.LuaAPI.get_processor_param(proc, c.index, true)))
    end
  end
  s:save_state("", false, false, false, false, false)
  print("SAVED")
end

-- The check step on the reopened session: every value as the save step set it.
local function check(s)
  local track = s:route_by_name("Guitar")
  if track:isnil() then return fail("track Guitar missing after reopening") end
  local proc, pi = halvorn_on(track)
  if not proc then return fail("HALVORN missing on the reopened track") end
  if format == "LV2" then
    local _, saved = newest_state()
    settle()
    local ac = properties(proc)[marker.id]
    if not ac then return fail("no property control for " .. marker.id) end
    ac:set_value(marker.value, PBD.GroupControlDisposition.NoGroup)
    settle()
    s:save_state("", false, false, false, false, false)
    local values, where = newest_state()
    if not values then return fail(where) end
    if where == saved then return fail("the plug-in's state was not saved again") end
    print("state read from " .. where)
    local bad = {}
    for _, w in ipairs(wantedLv2) do
      local want = w.id == marker.id and marker.value or w.value
      local v = values[w.id]
      print(string.format("reopened %s = %s", w.id, tostring(v)))
      -- Values snap to their parameter's step (at most 0.01 of these ranges' units here).
      if v == nil or math.abs(v - want) > 1e-3 then
        table.insert(bad, string.format("%s=%s (want %g)", w.id, tostring(v), want))
      end
    end
    if #bad == 0 then print("RESULT PASS") else fail(table.concat(bad, "; ")) end
    return
  end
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
end

-- Lua lets go of Ardour's objects (tracks, plug-ins, controls) before the session closes: one
-- it still holds is destroyed when ardour7-lua exits, after the session, and its destructor
-- uses the freed session (ardour7-lua 7.3 then crashes at exit, after "Butler drops pool
-- trash"). So each step works in a function of its own, and the session closes once that
-- function's locals are collected.
local function run_then_close(work, s)
  work(s)
  collectgarbage()
  collectgarbage()
  close_session()
end

if step == "save" then
  local s = create_session(folder, name, 44100)
  if not s then return fail("cannot create the session") end
  run_then_close(save, s)
elseif step == "check" then
  local s = load_session(folder, name)
  if not s then return fail("cannot reopen the session") end
  run_then_close(check, s)
end
