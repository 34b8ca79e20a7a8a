#pragma once
// A long-running filter process for the tests, as git-lfs and others are: git's protocol,
// version 2, with both capabilities. Its smudge puts "P:" before each line, its clean takes it
// away. Its first argument chooses how it misbehaves:
//   refuse     answers "status=error" to the smudge of f.t
//   abort      answers "status=abort" to the smudge of f.t (not asked to smudge again)
//   once       exits after it has answered one file
//   break      on the smudge of f.t starts its answer, then closes its output and sleeps
//   handshake  answers the handshake with a line that is not git's, then sleeps
//   endless    on the smudge of f.t answers success, then content without end
//   stall      reads the first file, tells the FIFO named by its second argument its pid, sleeps
//   delay      needs the delay capability (exits in the handshake without it, as t0021's
//              rot13 filter does) and delays every smudge it may delay
//   t0021      delays as t0021's rot13 filter does: test-delay10.a, test-delay11.a and
//              test-delay10.b are listed on the first list after their request, test-delay20.a
//              on the second; missing-delay.a is never listed, invalid-delay.a lists
//              "unfiltered" (never delayed) on every list and itself on the first
//   unknown    delays every smudge it may delay and answers every list with "unknown" alone
//   twice      delays every smudge it may delay and names each delayed file twice in its list
// With STRAVEL_FILTER_PIDS set, it adds its pid to that file as it starts; with
// STRAVEL_FILTER_LOG set, it adds a line to that file for each smudge request: its key lines as
// they came, in their order.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

inline constexpr const char* kProcessFilter = R"(import os, sys, time
mode = sys.argv[1] if len(sys.argv) > 1 else ''
if os.environ.get('STRAVEL_FILTER_PIDS'):
    with open(os.environ['STRAVEL_FILTER_PIDS'], 'a') as pids: pids.write('%d\n' % os.getpid())
r, w = sys.stdin.buffer, sys.stdout.buffer
def packet():
    h = r.read(4)
    if len(h) < 4: sys.exit(0)
    n = int(h, 16)
    return None if n == 0 else r.read(n - 4)
def packets():
    out = []
    while True:
        p = packet()
        if p is None: return out
        out.append(p)
def send(d): w.write(b'%04x' % (len(d) + 4) + d)
def flush(): w.write(b'0000'); w.flush()
def stall():
    while True: time.sleep(1000)
packets()
if mode == 'handshake':
    send(b'not-a-filter-srv\n'); flush(); stall()
send(b'git-filter-server\n'); send(b'version=2\n'); flush()
caps = packets()
if mode in ('delay', 't0021', 'unknown', 'twice') and b'capability=delay\n' not in caps: sys.exit(1)
send(b'capability=clean\n'); send(b'capability=smudge\n')
if mode in ('delay', 't0021', 'unknown', 'twice'): send(b'capability=delay\n')
flush()
delayed = {}
counts = {'test-delay10.a': 1, 'test-delay11.a': 1, 'test-delay20.a': 2, 'test-delay10.b': 1,
          'missing-delay.a': 1, 'invalid-delay.a': 1}
requested = set()
while True:
    meta = dict(l.decode().rstrip('\n').split('=', 1) for l in packets())
    if meta['command'] == 'list_available_blobs' and mode == 't0021':
        for p in sorted(requested):
            counts[p] -= 1
            if p == 'invalid-delay.a': send(b'pathname=unfiltered\n')
            if p != 'missing-delay.a' and counts[p] == 0: send(b'pathname=' + p.encode() + b'\n')
        flush(); send(b'status=success\n'); flush(); continue
    if meta['command'] == 'list_available_blobs' and mode == 'unknown':
        send(b'pathname=unknown\n'); flush(); send(b'status=success\n'); flush(); continue
    if meta['command'] == 'list_available_blobs':
        for p in sorted(delayed): send(b'pathname=' + p.encode() + b'\n')
        if mode == 'twice':
            for p in sorted(delayed, reverse=True): send(b'pathname=' + p.encode() + b'\n')
        flush(); send(b'status=success\n'); flush(); continue
    lines = b''.join(packets()).splitlines(True)
    if meta['command'] == 'smudge' and os.environ.get('STRAVEL_FILTER_LOG'):
        with open(os.environ['STRAVEL_FILTER_LOG'], 'a') as log:
            log.write(' '.join('%s=%s' % kv for kv in meta.items()) + '\n')
    if mode == 'stall':
        with open(sys.argv[2], 'w') as fifo: fifo.write('%d\n' % os.getpid())
        stall()
    if meta['command'] == 'smudge': out = b''.join(b'P:' + l for l in lines)
    else: out = b''.join(l[2:] if l.startswith(b'P:') else l for l in lines)
    if mode == 't0021' and meta['command'] == 'smudge' and meta['pathname'] in counts:
        if meta.get('can-delay') == '1' and meta['pathname'] not in requested:
            requested.add(meta['pathname'])
            delayed[meta['pathname']] = out; send(b'status=delayed\n'); flush(); continue
        out = delayed.get(meta['pathname'], out)
    if mode in ('delay', 'unknown', 'twice') and meta['command'] == 'smudge':
        if meta.get('can-delay') == '1':
            delayed[meta['pathname']] = out; send(b'status=delayed\n'); flush(); continue
        out = delayed.pop(meta['pathname'], out)
    if meta['command'] == 'smudge' and meta['pathname'] == 'f.t':
        if mode == 'refuse':
            send(b'status=error\n'); flush(); continue
        if mode == 'abort':
            send(b'status=abort\n'); flush(); continue
        if mode == 'endless':
            send(b'status=success\n'); flush()
            while True: send(b'x' * 65516)
        if mode == 'break':
            send(b'status=success\n'); flush(); send(out[:3]); w.flush()
            os.close(1); stall()
    send(b'status=success\n'); flush()
    if out: send(out)
    flush(); flush()
    if mode == 'once': sys.exit(0)
)";

// Writes the script into `folder`; its path.
inline std::filesystem::path write_process_filter(const std::filesystem::path& folder) {
    const std::filesystem::path script = folder / "filter_process.py";
    std::ofstream(script) << kProcessFilter;
    return script;
}

// The filter.<name>.process setting that runs it (the shell replaced by it, so that the process
// started is the script itself).
inline std::string process_filter_command(const std::filesystem::path& script, std::string_view argument = {}) {
    std::string command = "exec python3 '" + script.string() + "'";
    if (!argument.empty()) command += " " + std::string(argument);
    return command;
}
