-- wrk script: each request asks for a random code from the file named by CODES_FILE; at the end
-- one machine-readable line with the totals and latency percentiles (microseconds).
-- Requests are formatted once, in init, so that the client spends its time sending, not in Lua.
-- With USER_AGENT set, every request carries that User-Agent (wrk sends none of its own); with
-- EXTRA_HEADER ("Name: value") one more header; with QUERY ("a=1&b=2") every path gets that query.
local reqs = {}

function init(args)
  local codes = {}
  for line in io.lines(os.getenv("CODES_FILE")) do
    codes[#codes + 1] = line
  end
  math.randomseed(os.time() + tonumber(tostring(reqs):match("0x(%x+)") or "0", 16) % 100000)
  local headers = {}
  local ua = os.getenv("USER_AGENT")
  if ua and ua ~= "" then headers["User-Agent"] = ua end
  local extra = os.getenv("EXTRA_HEADER")
  if extra and extra ~= "" then
    local name, value = extra:match("^([^:]+):%s*(.*)$")
    headers[name] = value
  end
  if next(headers) == nil then headers = nil end  -- wrk's own headers (Host), as without these
  local query = os.getenv("QUERY")
  local suffix = (query and query ~= "") and ("?" .. query) or ""
  -- 20,000 random codes per client thread, each thread its own draw.
  for i = 1, math.min(20000, #codes) do
    reqs[i] = wrk.format(nil, codes[math.random(#codes)] .. suffix, headers)
  end
end

function request()
  return reqs[math.random(#reqs)]
end

function done(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT rps=%.1f p50=%d p99=%d requests=%d errors=%d non2xx3xx=%d secs=%.2f\n",
    summary.requests / secs, latency:percentile(50), latency:percentile(99), summary.requests,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.errors.status, secs))
end
