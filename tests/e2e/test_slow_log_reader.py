"""A reader of standard error that stops reading (a journal pipe that falls behind): pages are
still served, and once it reads again every line arrives whole and in order."""

import os

HOST = "alice.pages.example"
REPO = "alice.pages.example"
FILLER = b"filler\n"
# More requests than vesk has event loops, several times over: each loop serves some after the
# lines of its first reply found the pipe full.
PAGES = 4 * (os.cpu_count() or 1) + 8


def fill_pipe(pid):
    """Fills the pipe of vesk's standard error through an open file of our own that does not
    block (vesk's stays blocking); returns how many filler lines went in. What room is left is
    smaller than any log line."""
    fd = os.open(f"/proc/{pid}/fd/2", os.O_WRONLY | os.O_NONBLOCK)
    written = 0
    try:
        while True:
            try:
                os.write(fd, FILLER)  # whole or not at all: less than PIPE_BUF
            except BlockingIOError:
                return written
            written += 1
    finally:
        os.close(fd)


def test_pages_are_served_while_nobody_reads_the_log(vesk_factory, site):
    for i in range(PAGES):
        site.add_file("alice", REPO, f"p{i}.html", f"<p>{i}</p>".encode())
    v = vesk_factory(site.url, hold_log=True)
    fillers = fill_pipe(v.proc.pid)
    assert fillers > 0

    for i in range(PAGES):
        r = v.get(HOST, f"/p{i}.html")
        assert (r.status, r.body) == (200, f"<p>{i}</p>".encode())

    v.release_log()
    last = f"Page p{PAGES - 1}.html requested from Gitea and cached in memory at "
    v.wait_line(lambda l: l.msg.startswith(last))
    lines = v.lines()
    filled = [i for i, l in enumerate(lines) if l.raw == FILLER.decode().rstrip("\n")]
    assert len(filled) == fillers
    assert filled == list(range(filled[0], filled[0] + fillers)), "the filler was split"
    after = lines[filled[-1] + 1:]
    # Whole lines only: a line cut in two or mixed with another would not parse.
    assert [l.raw for l in lines if l.level == "other" and l.raw != "filler"] == []
    served = [l.msg.split()[1] for l in after
              if l.msg.startswith("Page p") and " requested from Gitea " in l.msg]
    assert served == [f"p{i}.html" for i in range(PAGES)]
