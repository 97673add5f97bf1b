# The two commands of README.md, and a few shortcuts. Everything installs what it needs.
.PHONY: demo test build bench clean

demo:
	scripts/setup default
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
