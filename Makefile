# The two commands of README.md, and a few shortcuts. Everything installs what it needs.
.PHONY: demo test build bench clean

# The demo preset: only the simulator, the server built for it and the test certificates.
demo:
	scripts/setup demo
	scripts/demo

test:
	scripts/test

build:
	scripts/setup default

bench:
	scripts/setup default
	scripts/bench

clean:
	rm -rf build
