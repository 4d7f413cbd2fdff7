-- The Ardour side of scripts/host-check.sh, run by ardour7-lua (headless, dummy backend).
--   record DIR NAME SECONDS
--       a 48 kHz session with stereo tracks "Main" and "Ref" recorded from the dummy
--       backend, their regions moved 1 s in (a render pre-rolls nothing before 0), saved
--   detect DIR NAME PLUGIN RENDERS MAX_DELAY PHASE DETECT_SECONDS RENDER FORMAT
--       the plug-in (FORMAT vst3: PLUGIN is the bundle's path; lv2: its URI) on "Main", its side-chain fed as a user wires it in the pin dialog
--       (a pre-fader send from "Ref" into the side-chain input), the parameters set,
--       before.wav rendered (RENDER 1), the transport rolled, "Detect" on for
--       DETECT_SECONDS and off, the analysis waited for, saved, after.wav rendered
-- Lines starting with "VT " are read by host-check.sh.
local RATE = 48000
local REGION_AT = RATE
-- scripts/host-check/export/float-wav.preset
local PRESET = "9d0c55a2-4b7e-4c1f-8f3e-6a2b71c0d5e4"

local function say(...) print("VT", ...) end
local function sleep_ms(ms) ARDOUR.LuaAPI.usleep(ms * 1000) end
local mode = arg[1]

local function render(folder, name, stop)
  local ex = Session:simple_export()
  assert(ex:set_preset(PRESET), "export preset missing")
  ex:set_folder(folder)
  ex:set_name(name)
  ex:set_range(0, stop)
  assert(ex:check_outputs(), "the master bus has no outputs")
  assert(ex:run_export(), "render failed")
  say("RENDER", name, folder .. "/" .. name .. ".wav")
end

-- The plug-in's parameters by their names as hosts show them. A VST3's are control ports;
-- an LV2 by the framework has its parameters as properties (patch:writable), which Ardour
-- makes automation controls named "property-URI:SYMBOL".
local SYMBOLS = { ["Detect"] = "detect", ["Phase Align"] = "phaseAlign", ["Max Delay"] = "maxDelay" }

local function param_index(proc, label)
  local plug = proc:to_insert():plugin(0)
  for i = 0, plug:parameter_count() - 1 do
    if plug:parameter_is_input(i) and plug:parameter_is_control(i) and plug:parameter_label(i) == label then return i end
  end
  error("no parameter " .. label)
end

local function property_control(proc, label)
  local suffix = ":" .. SYMBOLS[label]
  local auto = proc:to_automatable()
  for p in auto:all_automatable_params():iter() do
    local ac = auto:automation_control(p, false)
    local name = ac:name()
    if string.sub(name, 1, 9) == "property-" and string.sub(name, -#suffix) == suffix then return ac end
  end
  error("no property " .. label)
end

local FORMAT = "vst3"
local function get_param(proc, label)
  if FORMAT == "lv2" then return property_control(proc, label):get_value() end
  return ARDOUR.LuaAPI.get_processor_param(proc, param_index(proc, label))
end
-- VALUE as the format takes it: VST3 normalised, LV2 in the parameter's own range.
local function set_param(proc, label, value)
  if FORMAT == "lv2" then
    property_control(proc, label):set_value(value, PBD.GroupControlDisposition.NoGroup)
  else
    ARDOUR.LuaAPI.set_processor_param(proc, param_index(proc, label), value)
  end
end

local function show(proc, moment)
  local parts = {}
  for _, label in ipairs({ "Detect", "Phase Align", "Max Delay" }) do
    parts[#parts + 1] = string.format("%s=%.2f", label:gsub(" ", "_"), get_param(proc, label))
  end
  say("PLUGIN", moment, table.concat(parts, " "), "latency=" .. proc:signal_latency())
end

if mode == "record" then
  local dir, name, seconds = arg[2], arg[3], tonumber(arg[4])
  AudioEngine:set_backend("None (Dummy)", "", "")
  AudioEngine:set_device_name("Uniform White Noise")
  assert(create_session(dir, name, RATE), "cannot create the session")
  local function track(label, left, right)
    local t = Session:new_audio_track(2, 2, nil, 1, label, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front()
    t:input():disconnect_all(nil)
    assert(t:input():audio(0):connect(left) == 0 and t:input():audio(1):connect(right) == 0, "cannot connect " .. label)
    return t
  end
  local tracks = { track("Main", "system:capture_1", "system:capture_2"), track("Ref", "system:capture_3", "system:capture_4") }
  for _, t in ipairs(tracks) do t:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup) end
  Session:maybe_enable_record(false)
  sleep_ms(200)
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  sleep_ms(seconds * 1000)
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  sleep_ms(800)
  Session:disable_record(false, false)
  for _, t in ipairs(tracks) do t:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup) end
  sleep_ms(200)
  for _, t in ipairs(tracks) do
    t:input():disconnect_all(nil)
    local region
    for r in t:playlist():region_list():iter() do region = r end
    assert(region, "nothing recorded on " .. t:name())
    local ar = region:to_audioregion()
    ar:set_fade_in_active(false)
    ar:set_fade_out_active(false)
    region:set_position(Temporal.timepos_t(REGION_AT))
    say("SOURCE", t:name(), region:length():samples(), region:source(0):to_filesource():path(),
        region:source(1):to_filesource():path())
  end
  say("REGION_AT", REGION_AT)
  Session:save_state("", false, false, false, false, false)
  close_session()

elseif mode == "detect" then
  local dir, name, bundle, renders = arg[2], arg[3], arg[4], arg[5]
  local max_delay, phase, detect_s, rendering = tonumber(arg[6]), tonumber(arg[7]), tonumber(arg[8]), arg[9] == "1"
  FORMAT = arg[10] or "vst3"
  local kind = FORMAT == "lv2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
  AudioEngine:set_backend("None (Dummy)", "", "")
  AudioEngine:set_device_name("Silence")
  assert(load_session(dir, name), "cannot load the session")
  local info
  for p in ARDOUR.LuaAPI.list_plugins():iter() do
    if p.type == kind and (FORMAT == "lv2" and p.unique_id == bundle or
                           FORMAT ~= "lv2" and string.sub(p.path, 1, #bundle) == bundle) then info = p end
  end
  assert(info, "the plug-in is not in Ardour's scan cache")
  local main, ref = Session:route_by_name("Main"):to_track(), Session:route_by_name("Ref"):to_track()
  local length = 0
  for r in main:playlist():region_list():iter() do length = r:length():samples() end

  -- The plug-in first in Main's chain, with its side-chain input added.
  local proc = ARDOUR.LuaAPI.new_plugin(Session, info.unique_id, kind, "")
  assert(not proc:isnil(), "cannot instantiate the plug-in")
  assert(main:add_processor_by_index(proc, 0, nil, true) == 0, "cannot insert the plug-in")
  local insert = proc:to_insert()
  if not insert:has_sidechain() then assert(main:add_sidechain(proc), "no side-chain") end
  local sidechain = insert:sidechain_input()
  -- Ref reaches the mix only through the send, so the render carries Main alone.
  ref:output():disconnect_all(nil)
  local send = ARDOUR.LuaAPI.new_send(Session, ref, ref:amp())
  local out = send:to_send():output()
  out:disconnect_all(nil)
  for i = 0, out:n_ports():n_audio() - 1 do
    assert(out:audio(i):connect(sidechain:audio(i % sidechain:n_ports():n_audio()):name()) == 0, "cannot wire the send")
  end
  say("SIDECHAIN", "pre-fader send from Ref into the side-chain input, " .. sidechain:n_ports():n_audio() .. " ports")

  -- A new range or phase look-ahead takes effect when the host prepares the plug-in
  -- again, with the latency it then reports: Ardour does for a render (or an engine restart).
  set_param(proc, "Max Delay", max_delay)
  set_param(proc, "Phase Align", phase)

  sleep_ms(500)
  local stop = REGION_AT + length + REGION_AT
  if rendering then render(renders, "before", stop) end

  Session:request_locate(0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
  sleep_ms(500)
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  sleep_ms(1500)  -- into the material (the regions start at 1 s)
  set_param(proc, "Detect", 1)
  local on_at = Session:transport_sample()
  sleep_ms(300)
  show(proc, "capturing")
  sleep_ms(detect_s * 1000 - 300)
  set_param(proc, "Detect", 0)
  say("DETECT", "on_at=" .. on_at, "off_at=" .. Session:transport_sample())
  sleep_ms(200)
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  sleep_ms(3000)  -- the analysis runs on the plug-in's worker
  show(proc, "analysed")
  Session:save_state("", false, false, false, false, false)
  say("SAVED", dir .. "/" .. name .. ".ardour")
  if rendering then render(renders, "after", stop) end
  say("STOP", stop)
  close_session()
else
  error("mode? record | detect")
end
