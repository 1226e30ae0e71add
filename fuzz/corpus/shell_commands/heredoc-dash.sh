cat <<-END >out
	line
	END
git add .