; KD_EV76C560 timing text: placeholder until the model's timing is written
